// The upload-control node "kestrune_upload_data": another program on the robot
// calls its std_srvs/srv/Empty service "/kestrune_upload_data/turn_on" to
// upload every item still waiting in the pending-upload registry, and
// ".../turn_off" to switch that off again for later passes.
//
// RosService() runs one node run on the calling thread: a new context, the
// node, both services, then the spin; it returns the set-up failure (the node
// closed when it was made) or, once the spin ended, no error (the spin's error
// is logged). The caller starts it again.
//
// turn_on switches uploading on and runs one pass on the node thread: a new
// pool (3 workers, at most 20 waiting tasks) gets one retry task per registry
// entry that no other task holds, waiting while the queue is full; the reply
// goes out once all are queued. The pool's workers leave once it is drained.
// turn_off switches uploading off; it stops nothing already queued.
//
// A pass queues only entries that no other task (a retry of an earlier pass,
// or the watcher's automatic upload) holds: each task claims its entry
// (utils::MetaClaim) from its queuing to its end. A later turn_on therefore
// replies at once while the earlier uploads run, and its pool ends empty.
//
// A retry task reads the meta file afresh and goes on only while it is still
// the file the entry was read from; otherwise it logs "meta file replaced
// since it was registered: PATH" (a warning) and uploads and removes nothing.
// It then uploads the item (UploadPictureRecord). Only when the registry
// entry still holds the record the task claimed does it remove the entry and
// then the files of the record it uploaded, so an item that reused the meta
// file's name meanwhile keeps its entry and files.
//
// Threads: RosService and the handlers on one thread (the node's); retry tasks
// on the pools' workers. No Fast DDS header is included here.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "robotlib/base/error.h"
#include "ros2/service.h"
#include "utils/meta_file.h"
#include "watch/auto_upload.h"
#include "watch/workpool.h"

namespace robot::watch {

inline constexpr const char* kUploadNodeName = "kestrune_upload_data";
inline constexpr const char* kTurnOnService = "/kestrune_upload_data/turn_on";
inline constexpr const char* kTurnOffService = "/kestrune_upload_data/turn_off";

// The ROS side of one node run. Each step returns its failure; the node, once
// made, is closed when the object goes (close failures ignored).
class UploadNodeRos {
 public:
  virtual ~UploadNodeRos() = default;
  virtual Error NewContext() = 0;
  virtual Error NewNode(std::string_view name, std::string_view ns) = 0;
  virtual Error NewEmptyService(std::string_view name, ros2::EmptyServiceRequestHandler handler) = 0;
  // Runs the handlers on this thread until the spin ends; its error, if any.
  virtual Error Spin() = 0;
};

// The production side: NewDefaultRCLContext, ros2::Node::New,
// ros2::NewEmptyService with default options, Node::Spin.
class DdsUploadNodeRos : public UploadNodeRos {
 public:
  DdsUploadNodeRos();
  ~DdsUploadNodeRos() override;
  Error NewContext() override;
  Error NewNode(std::string_view name, std::string_view ns) override;
  Error NewEmptyService(std::string_view name, ros2::EmptyServiceRequestHandler handler) override;
  Error Spin() override;

 protected:
  // The node once made (nullptr before), for wrappers that stop the spin.
  ros2::Node* node() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Seams; the defaults are the production values.
struct UploadNodeOptions {
  // Registry (default PictureMetaMap()), metadata operations and S3 settings
  // of the retries.
  AutoUploadOptions upload;
  // The upload of one claimed item, in place of the default: the meta file
  // read afresh and, while it is still the file the entry was read from,
  // UploadPictureRecord(meta_path, record, upload).
  std::function<Result<UploadedItem>(const std::string& meta_path)> upload_picture;
  // Makes the ROS side of each run; default DdsUploadNodeRos.
  std::function<std::unique_ptr<UploadNodeRos>()> new_ros;
  // Told of each pass's pool once started (tests join them); default none.
  std::function<void(const std::shared_ptr<WorkPool>& pool)> pool_started;
};

class UploadNode {
 public:
  explicit UploadNode(UploadNodeOptions options = {});
  UploadNode(const UploadNode&) = delete;
  UploadNode& operator=(const UploadNode&) = delete;

  // One node run ("Ros_service"). `running` (may be empty) is called once the
  // node spins, right after the "node spin" line.
  Error RosService(const std::function<void()>& running = nullptr);

  // The service handlers (node thread).
  void TurnOn(const ros2::ServiceInfo& info, const ros2::Empty_Request& request,
              ros2::EmptyServiceResponseSender& sender);
  void TurnOff(const ros2::ServiceInfo& info, const ros2::Empty_Request& request,
               ros2::EmptyServiceResponseSender& sender);

  // One pass over the registry on a new pool; returns once all is queued.
  void StartUpload();
  // The task of one registry entry (any thread): claims the entry now in the
  // registry and retries it; nothing when the entry is gone or claimed.
  void RetryUploadTask(const std::string& meta_path);

 private:
  utils::MetaRegistry& Registry() const;
  void RetryClaimedUpload(const utils::MetaClaim& claim);

  UploadNodeOptions options_;
  bool upload_turned_on_ = false;  // "uploadTurnedOn"; the node thread only
};

// The process's node; never destroyed.
UploadNode& DefaultUploadNode();

}  // namespace robot::watch
