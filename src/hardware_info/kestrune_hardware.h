// The C interface of the robot platform's hardware-information library
// (libkestrune-hardware.so.3), as this service calls it. The library is loaded
// at run time (hardware_info.h); these declarations give the symbols' types.
//
// Every text is NUL-terminated and owned by the library: callers copy it at
// once and never free it. A null text counts as "".
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KestruneHardwareInformation KestruneHardwareInformation;

KestruneHardwareInformation* KestruneHardwareInformation_create(void);
void KestruneHardwareInformation_destroy(KestruneHardwareInformation* handle);
// The robot's UUID as 32 hexadecimal digits, without dashes.
const char* KestruneHardwareInformation_get_uuid(KestruneHardwareInformation* handle);
// The machine id as 32 hexadecimal digits.
const char* KestruneHardwareInformation_get_machine_id(KestruneHardwareInformation* handle);
const char* KestruneHardwareInformation_get_cpu_serial_number(KestruneHardwareInformation* handle);
const char* KestruneHardwareInformation_get_hardware_info(KestruneHardwareInformation* handle, const char* item);

#ifdef __cplusplus
}
#endif
