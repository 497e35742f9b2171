#include "watch/upload_node.h"

#include <optional>

#include "robotlib/log/log.h"
#include "ros2/node.h"
#include "watch/ros_context.h"

namespace robot::watch {

namespace {

// One pass of turn_on: at most this many uploads at a time, this many waiting.
constexpr int64_t kRetryWorkers = 3;
constexpr int64_t kRetryQueue = 20;

}  // namespace

struct DdsUploadNodeRos::State {
  std::shared_ptr<ros2::Context> context;
  std::unique_ptr<ros2::Node> node;  // closed by its destructor
};

DdsUploadNodeRos::DdsUploadNodeRos() : state_(std::make_unique<State>()) {}
DdsUploadNodeRos::~DdsUploadNodeRos() = default;

Error DdsUploadNodeRos::NewContext() {
  auto context = NewDefaultRCLContext();
  if (!context.ok()) return context.error();
  state_->context = std::move(context).value();
  return {};
}

Error DdsUploadNodeRos::NewNode(std::string_view name, std::string_view ns) {
  auto node = ros2::Node::New(state_->context, name, ns);
  if (!node.ok()) return node.error();
  state_->node = std::move(node).value();
  return {};
}

Error DdsUploadNodeRos::NewEmptyService(std::string_view name, ros2::EmptyServiceRequestHandler handler) {
  if (!state_->node) return Error("no node to serve on");
  return ros2::NewEmptyService(*state_->node, name, {}, std::move(handler)).error();
}

Error DdsUploadNodeRos::Spin() {
  if (!state_->node) return Error("no node to spin");
  return state_->node->Spin();
}

ros2::Node* DdsUploadNodeRos::node() const { return state_->node.get(); }

UploadNode::UploadNode(UploadNodeOptions options) : options_(std::move(options)) {
  if (options_.upload.registry == nullptr) options_.upload.registry = &utils::PictureMetaMap();
  if (!options_.new_ros) {
    options_.new_ros = []() -> std::unique_ptr<UploadNodeRos> { return std::make_unique<DdsUploadNodeRos>(); };
  }
}

utils::MetaRegistry& UploadNode::Registry() const { return *options_.upload.registry; }

Error UploadNode::RosService(const std::function<void()>& running) {
  upload_turned_on_ = false;
  // Its destructor closes the node on every return below.
  const std::unique_ptr<UploadNodeRos> ros = options_.new_ros();
  if (Error err = ros->NewContext()) return err;
  if (Error err = ros->NewNode(kUploadNodeName, "/")) return err;
  auto turn_on = [this](const auto& info, const auto& request, auto& sender) { TurnOn(info, request, sender); };
  auto turn_off = [this](const auto& info, const auto& request, auto& sender) { TurnOff(info, request, sender); };
  if (Error err = ros->NewEmptyService(kTurnOnService, turn_on)) return err;
  if (Error err = ros->NewEmptyService(kTurnOffService, turn_off)) return err;
  log::Println("node spin");
  if (running) running();
  if (Error err = ros->Spin()) log::Errorln(err);
  return {};
}

void UploadNode::TurnOn(const ros2::ServiceInfo&, const ros2::Empty_Request&,
                        ros2::EmptyServiceResponseSender& sender) {
  upload_turned_on_ = true;
  StartUpload();
  (void)sender.SendResponse({});  // the client may be gone; nothing to undo
}

void UploadNode::TurnOff(const ros2::ServiceInfo&, const ros2::Empty_Request&,
                         ros2::EmptyServiceResponseSender& sender) {
  upload_turned_on_ = false;
  (void)sender.SendResponse({});
}

void UploadNode::StartUpload() {
  const std::shared_ptr<WorkPool> pool = WorkPool::New(kRetryWorkers, kRetryQueue)->Start();
  if (options_.pool_started) options_.pool_started(pool);
  Registry().Range([&](const std::string& key, const utils::MetaFilePtr& record) {
    if (!upload_turned_on_) return true;
    // An entry that another task is uploading is left to it, without a line.
    auto claim = Registry().Claim(key, record);
    if (claim) pool->PushTaskFunc([this, claim] { RetryClaimedUpload(*claim); });
    return true;
  });
  log::Println("upload PictureManager file over");
  // Each call makes a pool: its threads must not outlive its pass.
  pool->EndWhenDrained();
}

void UploadNode::RetryUploadTask(const std::string& meta_path) {
  const utils::MetaFilePtr found = Registry().Load(meta_path);
  if (found == nullptr) return;  // another task has finished it
  if (auto claim = Registry().Claim(meta_path, found)) RetryClaimedUpload(*claim);
}

namespace {

// The default upload of a claimed entry. Only the meta file the entry was
// read from is this item: one put under its name since (a bag waiting for the
// cloud, say) is another item, which must be neither uploaded nor removed
// here. Nothing when it was replaced (one warning line).
std::optional<Result<UploadedItem>> UploadUnlessReplaced(const utils::MetaClaim& claim,
                                                         const AutoUploadOptions& options) {
  const std::string& meta_path = claim.key();
  auto now = utils::ReadMetaFile(meta_path);
  if (!now.ok()) return Result<UploadedItem>(now.error());
  if (!SameFile(now.value()->MetaIdentity, claim.record()->MetaIdentity)) {
    log::Warnf("meta file replaced since it was registered: %s", meta_path);
    return std::nullopt;
  }
  // The record just checked is the one registered: nothing is read twice.
  return UploadPictureRecord(meta_path, now.value(), options);
}

}  // namespace

void UploadNode::RetryClaimedUpload(const utils::MetaClaim& claim) {
  const std::string& meta_path = claim.key();
  log::Println(meta_path, " start upload");
  auto uploaded = options_.upload_picture ? std::optional(options_.upload_picture(meta_path))
                                          : UploadUnlessReplaced(claim, options_.upload);
  if (!uploaded) return;
  if (!uploaded->ok()) {
    log::Errorln("upload file error: ", uploaded->error());
    return;
  }
  // A newer item under the same name (or an entry another task removed) keeps
  // its files: only the record this task claimed is removed, and with it the
  // files of the item it uploaded.
  RemoveAfterUpload(Registry(), meta_path, claim.record(), uploaded->value());
}

UploadNode& DefaultUploadNode() {
  static auto* node = new UploadNode();
  return *node;
}

}  // namespace robot::watch
