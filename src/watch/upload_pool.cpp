#include "watch/upload_pool.h"

namespace robot::watch {

namespace {
// Never destroyed: its detached workers run until the process ends.
std::shared_ptr<WorkPool>* pool = new std::shared_ptr<WorkPool>();
}  // namespace

void StartUploadFilePool() { *pool = WorkPool::New(2, 30)->Start(); }

const std::shared_ptr<WorkPool>& UploadFilePool() { return *pool; }

}  // namespace robot::watch
