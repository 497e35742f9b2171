/*
 * Builds the flat tar of one result directory, and later unlinks the pictures that went into it.
 * CreateTarFile makes an unnamed file through ArchiveFile, opens a TarWriter on its descriptor and
 * walks the directory. Each meta file is copied into the archive with its bytes kept, and those
 * bytes are decoded to find its picture. When OpenPicture accepts that picture, it follows as the
 * next entry, and its path and fstat identity are appended to TarArchive in step.
 * RemoveArchivedPictures later uses those pairs to unlink only the files that are unchanged.
 */
#include "water_detect/tar_archive.h"

#include "robotlib/base/text.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>

#include "robotlib/base/file.h"
#include "robotlib/base/gofmt.h"
#include "robotlib/log/log.h"
#include "utils/paths.h"
#include "water_detect/dirty_meta_reader.h"
#include "water_detect/meta_file_writer.h"

namespace robot::water_detect {

namespace {

// Read-only; a symbolic link as the last element fails with ELOOP; a FIFO or device with no writer
// does not block the open; the descriptor is not inherited across exec. The type is checked again
// through fstat after every open.
constexpr int kCheckedOpenFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// Builds the message from the writer's last libarchive state: step "open" gives "tar open:
// <text>". A null text reads "unknown error", and ": <errno text>" is added only for a positive
// errno.
Error ArchiveError(struct archive* a, std::string_view step) {
  const char* text = archive_error_string(a);
  std::string msg = Sprintf("tar %s: %s", step, text != nullptr ? text : "unknown error");
  if (const int err = archive_errno(a); err > 0) msg += ": " + ErrnoText(err);
  return Error(msg);
}

// A descriptor with the fstat taken through it, so the size copied and the identity recorded
// describe the file actually opened, not whatever the path names later.
struct OpenedFile {
  UniqueFd fd;
  struct stat st {};
};

// The warning for a picture left where it is: `shown` names it, `why` says why.
void LeftAlone(const std::string& shown, std::string_view why) {
  log::Warnf("picture %s left alone: %s\n", shown, why);
}

// A picture that is not to be archived: silently (it does not exist) or with
// a warning naming the path and why.
std::optional<OpenedFile> Missing(const std::string& path, const char* why = nullptr) {
  if (why != nullptr) LeftAlone(path, why);
  return std::nullopt;
}

// The picture steps: name, lstat, open, fstat. No value: missing.
Result<std::optional<OpenedFile>> OpenPicture(const std::string& path) {
  // An empty path, a meta that names no picture, is missing without any warning.
  if (path.empty()) return Missing(path);
  // When SysPath fails, its message becomes the warning's reason, shown after the quoted path.
  auto sys_path = SysPath("lstat", path);
  // Quoted: the byte that cuts the path short shows in the line.
  if (!sys_path.ok()) return Missing(Sprintf("%q", path), sys_path.error().message().c_str());
  // Checked before any system call, so a path without an image extension is never opened, even
  // when it names a FIFO or device.
  if (!HasImageExtension(path)) return Missing(path, "not an image file name");
  struct stat st {};
  // lstat, not stat: a symbolic link shows as a link and fails the regular-file test instead of
  // being followed.
  if (::lstat(*sys_path, &st) != 0) {
    if (errno == ENOENT) return Missing(path);
    return Missing(path, OsError("lstat", path, errno).message().c_str());
  }
  if (!S_ISREG(st.st_mode)) return Missing(path, "not a regular file");
  OpenedFile f;
  // The path is opened by name again after the lstat and may have been swapped in between;
  // O_NOFOLLOW and the fstat check below cover that.
  f.fd = UniqueFd(::open(*sys_path, kCheckedOpenFlags));
  if (!f.fd.Valid()) {
    // Gone since the lstat: another run of the same camera took it.
    if (errno == ENOENT) return Missing(path);
    if (errno == ELOOP) return Missing(path, "not a regular file");
    // Any other open failure, like a failed fstat below, ends the whole archive instead of
    // skipping the picture.
    return OsError("open", path, errno);
  }
  if (::fstat(f.fd.Get(), &f.st) != 0) return OsError("stat", path, errno);
  // Only this fstat decides, and it also gives the size copied and the identity recorded.
  if (!S_ISREG(f.st.st_mode)) return Missing(path, "not a regular file");
  return std::optional<OpenedFile>(std::move(f));
}

// A meta file found by the walk: the same checks, where a refusal is an error.
Result<OpenedFile> OpenMetaFile(const std::string& path, const struct stat& walked) {
  // Built once because three checks give the same refusal: the walk's stat, ELOOP from O_NOFOLLOW,
  // and the fstat after the open.
  const Error refused(Sprintf("open %s: not a regular file", path));
  if (!S_ISREG(walked.st_mode)) return refused;
  auto sys_path = SysPath("open", path);
  if (!sys_path.ok()) return sys_path.error();
  OpenedFile f;
  f.fd = UniqueFd(::open(*sys_path, kCheckedOpenFlags));
  if (!f.fd.Valid()) return errno == ELOOP ? refused : OsError("open", path, errno);
  if (::fstat(f.fd.Get(), &f.st) != 0) return OsError("stat", path, errno);
  if (!S_ISREG(f.st.st_mode)) return refused;
  return f;
}

}  // namespace

// Compares the last bytes of the base name with each extension, folding only ASCII A-Z to lower
// case. "shot.JPeG" matches ".jpeg"; "jpg" alone is shorter than every extension and fails, and so
// does "x.jpg.txt".
bool HasImageExtension(const std::string& path) {
  static constexpr std::array<std::string_view, 7> kExtensions = {".jpg",  ".jpeg", ".png", ".bmp",
                                                                  ".webp", ".tif",  ".tiff"};
  const std::string name = std::string(AfterLastSlash(path));
  for (std::string_view ext : kExtensions) {
    if (name.size() < ext.size()) continue;
    bool same = true;
    for (size_t i = 0; i < ext.size() && same; ++i) {
      char c = name[name.size() - ext.size() + i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == ext[i];
    }
    if (same) return true;
  }
  return false;
}

// libarchive converts names through the thread's LC_CTYPE: in the C locale a
// non-ASCII name gets an "hdrcharset=BINARY" record that GNU tar complains
// about, so valid UTF-8 names are written under C.UTF-8.
class TarWriter::ThreadLocale {
 public:
  // The C.UTF-8 locale is made once per process and kept. If it cannot be made, the thread keeps
  // its locale, previous_ stays empty and the destructor restores nothing.
  ThreadLocale() {
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    if (utf8 != locale_t{}) previous_ = ::uselocale(utf8);
  }
  ~ThreadLocale() {
    // uselocale returned the thread's earlier locale, possibly LC_GLOBAL_LOCALE, and that is what
    // is put back.
    if (previous_ != locale_t{}) ::uselocale(previous_);
  }
  ThreadLocale(const ThreadLocale&) = delete;
  ThreadLocale& operator=(const ThreadLocale&) = delete;

 private:
  locale_t previous_{};
};

// The locale is switched before Open creates the libarchive writer. The destructor body frees the
// writer before the locale_ member is destroyed.
TarWriter::TarWriter() : locale_(std::make_unique<ThreadLocale>()) {}

TarWriter::~TarWriter() {
  if (archive_ != nullptr) archive_write_free(archive_);
}

// On each early return the unique_ptr runs the destructor, which frees a partly set-up writer; the
// descriptor always stays with the caller.
Result<std::unique_ptr<TarWriter>> TarWriter::Open(int fd) {
  std::unique_ptr<TarWriter> w(new TarWriter());
  w->archive_ = archive_write_new();
  if (w->archive_ == nullptr) return Error("tar: cannot allocate a writer");
  struct archive* a = w->archive_;
  if (archive_write_set_format_pax_restricted(a) != ARCHIVE_OK) return ArchiveError(a, "format");
  // Without this, libarchive pads the output to a whole 10240-byte record; with 1, an archive
  // without entries is 1024 bytes.
  if (archive_write_set_bytes_in_last_block(a, 1) != ARCHIVE_OK) return ArchiveError(a, "format");
  if (archive_write_open_fd(a, fd) != ARCHIVE_OK) return ArchiveError(a, "open");
  return w;
}

Error TarWriter::AddEntry(const std::string& name, int fd, off_t size, const std::string& path, std::string* keep) {
  std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(), archive_entry_free);
  if (entry == nullptr) return Error("tar: cannot allocate an entry");
  // The name is converted when the header is written, under the locale that ThreadLocale set.
  archive_entry_copy_pathname(entry.get(), name.c_str());
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), 0600);
  archive_entry_set_size(entry.get(), size);
  // Fixed mode, owner and time make the header independent of the source file's metadata; only
  // name, size and content vary.
  archive_entry_set_mtime(entry.get(), 0, 0);
  archive_entry_set_uid(entry.get(), 0);
  archive_entry_set_gid(entry.get(), 0);
  // ARCHIVE_WARN: a name that is not valid UTF-8 went out as raw bytes.
  if (archive_write_header(archive_, entry.get()) < ARCHIVE_WARN) return ArchiveError(archive_, "header " + name);
  // Cleared only once the header is written, so a header failure leaves `keep` as it was.
  if (keep != nullptr) keep->clear();
  std::array<char, 65536> buf;
  off_t left = size;
  while (left > 0) {
    // At most 65536 bytes per read: a size of 150000 takes reads of 65536, 65536 and 18928 when
    // each read is full; shorter reads just loop more.
    const size_t want = static_cast<size_t>(std::min<off_t>(left, static_cast<off_t>(buf.size())));
    const ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0) {
      // An interrupted read is tried again with the same `left`.
      if (errno == EINTR) continue;
      return OsError("read", path, errno);
    }
    // The size was taken from fstat: a file that shrank since is not archived half.
    if (n == 0) return Error(Sprintf("read %s: unexpected EOF", path));
    const la_ssize_t written = archive_write_data(archive_, buf.data(), static_cast<size_t>(n));
    // A short write from libarchive counts as failure and is not retried.
    if (written != n) return ArchiveError(archive_, "write " + name);
    if (keep != nullptr) keep->append(buf.data(), static_cast<size_t>(n));
    left -= n;
  }
  return Error();
}

// Must come before the archive is read back: the closing blocks and any buffered data reach the
// descriptor only here.
Error TarWriter::Close() {
  if (archive_write_close(archive_) != ARCHIVE_OK) return ArchiveError(archive_, "close");
  return Error();
}

// tmp_dir "/tmp" and name "<uuid>" give "/tmp/<uuid>.tar". With O_EXCL, an existing file or link
// under that name is an error rather than reused.
Result<std::unique_ptr<ArchiveFile>> ArchiveFile::Create(const std::string& tmp_dir, const std::string& name) {
  std::string path = tmp_dir + "/" + name + ".tar";
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.Valid()) return OsError("open", path, errno);
  // No destructor runs when the process is killed: only a file without a name
  // is sure to go with it.
  if (::unlink(path.c_str()) != 0) return OsError("remove", path, errno);
  return std::unique_ptr<ArchiveFile>(new ArchiveFile(std::move(path), std::move(fd)));
}

// Only a seek that lands on offset 0 counts as success.
Error ArchiveFile::Rewind() {
  if (::lseek(fd_.Get(), 0, SEEK_SET) != 0) return OsError("seek", path_, errno);
  return Error();
}

// Allocated once and never freed, so the reference stays valid even during static destruction.
const Error& NoFileFound() {
  static const auto* err = new Error("no file found");
  return *err;
}

// Steps: archive file, writer, walk, close, empty check, rewind. On any early return `file` is
// destroyed, its descriptor closes, and the unnamed archive goes with it.
Result<TarArchive> CreateTarFile(const std::string& dir, const std::string& name, const std::string& tmp_dir) {
  auto file = ArchiveFile::Create(tmp_dir, name);
  if (!file.ok()) return file.error();
  auto writer = TarWriter::Open(file.value()->fd());
  if (!writer.ok()) return writer.error();
  TarWriter& tar = *writer.value();

  TarArchive out;
  // Counts meta files, not pictures: a directory whose metas name no existing picture still gives
  // an archive of metas only.
  int64_t meta_files = 0;
  const Error walk_err = utils::Walk(dir, [&](const std::string& path, const struct stat* info, const Error& err) {
    // An error reported by the walk is handed back as the walk's result.
    if (err) return err;
    // A directory adds no entry; the files below it are added under their base names only.
    if (S_ISDIR(info->st_mode)) return Error();
    // Not a result but a write a crash cut short: it would spoil the whole directory.
    if (IsMetaTempName(AfterLastSlash(path))) return Error();
    auto meta_file = OpenMetaFile(path, *info);
    if (!meta_file.ok()) return meta_file.error();
    std::string text;
    const OpenedFile& m = meta_file.value();
    // The meta bytes are kept while they are copied, so the decoded meta is exactly what was
    // archived, with no second read.
    if (Error add = tar.AddEntry(std::string(AfterLastSlash(path)), m.fd.Get(), m.st.st_size, path, &text)) return add;
    auto meta = DecodeDirtyMeta(text);
    if (!meta.ok()) return meta.error();
    // The picture path comes from the meta's content, not from the directory, so OpenPicture's
    // checks alone decide whether it is archived.
    const std::string picture = PicturePath(meta.value());
    auto opened = OpenPicture(picture);
    if (!opened.ok()) return opened.error();
    // A missing picture is skipped and its meta stays archived; pictures and identities grow
    // together, so index i stays paired.
    if (const auto& p = opened.value(); p.has_value()) {
      if (Error add = tar.AddEntry(std::string(AfterLastSlash(picture)), p->fd.Get(), p->st.st_size, picture))
        return add;
      out.pictures.push_back(picture);
      out.identities.push_back(IdentityOf(p->st));
    }
    ++meta_files;
    return Error();
  });
  if (walk_err) return walk_err;
  // Close runs before the empty check: a walk that met only directories closes the writer, then
  // fails with NoFileFound.
  if (Error err = tar.Close()) return err;
  if (meta_files == 0) return NoFileFound();
  // Rewound so that the caller reads the archive from its first byte through the same descriptor.
  if (Error err = file.value()->Rewind()) return err;
  out.file = std::move(file.value());
  return out;
}

// Each picture is judged on its own; a picture that fails a check is left, and the loop goes on to
// the next.
void RemoveArchivedPictures(const TarArchive& archive) {
  // Bounded by both vectors, so vectors of unequal length only shorten the loop.
  for (size_t i = 0; i < archive.pictures.size() && i < archive.identities.size(); ++i) {
    const std::string& picture = archive.pictures[i];
    const FileIdentity& archived = archive.identities[i];
    auto sys_path = SysPath("lstat", picture);
    if (!sys_path.ok()) {
      LeftAlone(Sprintf("%q", picture), sys_path.error().message());
      continue;
    }
    struct stat st {};
    // A fresh lstat, so a link now at the path fails the regular-file test and is kept.
    if (::lstat(*sys_path, &st) != 0) {
      // ENOENT means it is already gone, and nothing is said.
      if (errno != ENOENT) LeftAlone(picture, OsError("lstat", picture, errno).message());
      continue;
    }
    const FileIdentity now = IdentityOf(st);
    // Another device or inode means another file now holds the name, such as a new picture saved
    // under the same name. The same inode with another size or time is caught next as changed.
    if (!S_ISREG(st.st_mode) || now.device != archived.device || now.inode != archived.inode) {
      LeftAlone(picture, "replaced since it was archived");
      continue;
    }
    if (!SameFile(now, archived)) {
      LeftAlone(picture, "changed since it was archived");
      continue;
    }
    (void)::unlink(*sys_path);
  }
}

}  // namespace robot::water_detect
