#include "watch/watcher.h"

#include <sys/inotify.h>

#include <future>
#include <thread>

#include "robotlib/log/log.h"
#include "utils/paths.h"
#include "watch/auto_upload.h"

namespace robot::watch {

bool IsMetaFileName(const std::string& path) {
  const size_t dot = path.rfind('.');
  return dot != std::string::npos && path.compare(dot + 1, std::string::npos, "meta") == 0;
}

namespace {

class EventLoop {
 public:
  EventLoop(Inotify* inotify, utils::MetaRegistry* registry, std::shared_ptr<WorkPool> pool,
            const WatchSettings& settings, const WatchDeps& deps)
      : inotify_(inotify), registry_(registry), pool_(std::move(pool)), settings_(settings), deps_(deps) {}

  Error Run() {
    for (;;) {
      auto events = inotify_->Read();
      if (!events.ok()) return events.error();
      for (const FsEvent& ev : events.value()) Handle(ev);
    }
  }

 private:
  void Handle(const FsEvent& ev) {
    if (ev.overflow) {
      // Events lost in the kernel's queue are not replayed.
      log::Errorln(Error("inotify: event queue overflowed, events were lost"));
      return;
    }
    const bool created = (ev.mask & (IN_CREATE | IN_MOVED_TO)) != 0;
    const bool closed = (ev.mask & IN_CLOSE_WRITE) != 0;
    if (!created && !closed) return;
    auto abs = utils::AbsPath(ev.path);
    if (!abs.ok()) {
      log::Errorln(abs.error());
      return;
    }
    const std::string& path = abs.value();
    if (created) {
      retry_at_close_.erase(path);  // a new creation replaces what was remembered
      if (!IsMetaFileName(path)) return;
      // A file created in place may still be empty: one more read at its close.
      const bool retry = (ev.mask & IN_CREATE) && !(ev.mask & IN_ISDIR);
      if (!Process(path) && retry) retry_at_close_.insert(path);
      return;
    }
    if (retry_at_close_.erase(path) > 0) Process(path);
  }

  // Reads and dispatches one meta file; false when it could not be read.
  bool Process(const std::string& path) {
    auto meta = utils::ReadMetaFile(path);
    if (!meta.ok()) {
      log::Errorln(meta.error());
      return false;
    }
    const utils::MetaFilePtr& info = meta.value();
    const bool automatic = (info->FileType == utils::kPictureFileType && settings_.automatic_pictures) ||
                           settings_.automatic_descriptions.count(info->Description) > 0;
    if (automatic) {
      // Claimed before it is stored, so that no turn_on pass queues it as
      // well (a record just read is nobody else's).
      auto claim = registry_->Claim(path, info);
      registry_->Store(path, info);
      log::Println(path, "store");
      // Waits while the queue is full; the claim goes with the task.
      if (claim) pool_->PushTaskFunc([upload = deps_.auto_upload, claim] { upload(claim->key()); });
      return true;
    }
    if (Error err = deps_.pre_upload(path)) log::Errorln(err);
    log::Println(path, "init");
    return true;
  }

  Inotify* inotify_;
  utils::MetaRegistry* registry_;
  std::shared_ptr<WorkPool> pool_;
  const WatchSettings& settings_;
  const WatchDeps& deps_;
  std::set<std::string> retry_at_close_;
};

}  // namespace

Error WatchPath(const std::vector<std::string>& paths, const WatchSettings& settings, const WatchDeps& deps_in) {
  WatchDeps deps = deps_in;
  if (deps.registry == nullptr) deps.registry = &utils::PictureMetaMap();
  if (!deps.make_inotify) deps.make_inotify = Inotify::New;
  if (!deps.pre_upload) deps.pre_upload = [](const std::string& p) { return PreUploadRosbagFile(p); };
  if (!deps.auto_upload) deps.auto_upload = [](const std::string& p) { AutoUploadTask(p); };

  auto pool = WorkPool::New(settings.worker_count, settings.queue_length)->Start();

  auto made = deps.make_inotify();
  if (!made.ok()) log::Fatal(made.error());
  std::shared_ptr<Inotify> inotify = std::move(made.value());

  std::promise<Error> done;
  std::future<Error> watch_done = done.get_future();
  // The loop runs while the walk below adds watches.
  // The loop ends before this call returns, so it may refer to its frame.
  std::thread([inotify, registry = deps.registry, pool, &settings, &deps, done = std::move(done)]() mutable {
    EventLoop loop(inotify.get(), registry, pool, settings, deps);
    done.set_value(loop.Run());
  }).detach();

  for (const auto& root : paths) {
    const Error err = utils::Walk(
        root,
        [&](const std::string& path, const struct stat* info, const Error& walk_err) -> Error {
          if (walk_err) return walk_err;
          if (S_ISDIR(info->st_mode)) return inotify->AddWatch(path);
          return Error();
        },
        /*follow_root_link=*/true);
    if (err) log::Errorln(err);
  }
  if (deps.watching) deps.watching();

  Error err = watch_done.get();
  // Nothing feeds this run's pool any more: its workers leave once it is empty.
  pool->EndWhenDrained();
  return err;
}

}  // namespace robot::watch
