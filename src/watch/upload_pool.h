// The upload-service pool: 2 workers and a queue of 30, made and started
// first thing in main, before the command line is parsed, and never stopped.
#pragma once

#include <memory>

#include "watch/workpool.h"

namespace robot::watch {

// Makes and starts the pool; call once, on the main thread, before any task
// thread exists.
void StartUploadFilePool();

// The pool (null before StartUploadFilePool).
const std::shared_ptr<WorkPool>& UploadFilePool();

}  // namespace robot::watch
