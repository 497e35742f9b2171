// createTarFile against real directories, read back by libarchive and GNU tar.
#include "water_detect/tar_archive.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include "result_fixtures.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "water_detect/dirty_meta_reader.h"

namespace robot::water_detect {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Gives each test a temporary tree, with a tmp subdirectory where the archives are created, plus a
// counter for result directories and a log capture used to check for warnings.
class TarArchiveTest : public ::testing::Test {
 protected:
  // Tests create archives in tmp and later assert that it is empty, so it must exist before each
  // test starts.
  void SetUp() override { tmp = dir.Mkdir("tmp"); }

  // A fresh result directory per row.
  std::string ResultDir() { return dir.Mkdir("rows/" + std::to_string(++rows) + "/task-1/cam5/dirty"); }

  testing::TempDir dir;
  std::string tmp;
  // Starts at zero, so the first ResultDir call returns rows/1/task-1/cam5/dirty. The first test
  // relies on this when it writes into that literal path.
  int rows = 0;
  testing::LogCapture capture;
};

// The archive has no name on disk: it is read again through its descriptor,
// by this process or by a child (GNU tar).
std::string Reopenable(const TarArchive& made) {
  // procfs exposes the open descriptor as a path, so the unlinked archive can be opened again by
  // name. Because the pid in the path is this process's, a child process can open it too.
  return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(made.file->fd());
}

// The fields of a ustar header, as the format lays them out.
struct Header {
  explicit Header(const std::string& block) : b(block) {}
  std::string Field(size_t offset, size_t len) const { return b.substr(offset, len); }
  // c_str stops at the first NUL, turning the NUL-padded 100-byte name field into the plain name.
  // A name of exactly 100 bytes has no NUL, and the whole field is returned.
  std::string Name() const { return Field(0, 100).c_str(); }
  // Follows the ustar rule: all 512 bytes are summed as unsigned values, with the eight checksum
  // bytes (offsets 148 to 155) counted as spaces. For an all-zero block this gives 8 × 32 = 256.
  unsigned Checksum() const {
    unsigned sum = 0;
    for (size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(b[i]);
    return sum;
  }
  std::string b;
};

// Three meta files are present, and B.yaml names a picture that does not exist. Entries come in
// byte order, uppercase first, and each picture follows its own meta file. The missing picture
// adds no entry, and the check further down shows it adds no warning either.
TEST_F(TarArchiveTest, EntriesInWalkOrderEachMetaFileBeforeItsPicture) {
  const std::string d = ResultDir();
  const std::string a_jpg = dir.Write("pics/a.jpg", "picture a");
  const std::string b_jpg = dir.Write("pics/b.jpg", std::string(3000, 'b'));
  dir.Write("rows/1/task-1/cam5/dirty/b.yaml", RecognitionMeta(b_jpg));
  dir.Write("rows/1/task-1/cam5/dirty/a.yaml", RecognitionMeta(a_jpg));
  dir.Write("rows/1/task-1/cam5/dirty/B.yaml", RecognitionMeta(dir / "pics/none.jpg"));

  auto made = CreateTarFile(d, "arch", tmp);
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_THAT(made.value().pictures, ElementsAre(a_jpg, b_jpg));
  EXPECT_EQ(made.value().file->path(), tmp + "/arch.tar");
  const std::string path = Reopenable(made.value());
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The archive is created readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto entries = ReadArchive(path);
  EXPECT_THAT(Names(entries), ElementsAre("B.yaml", "a.yaml", "a.jpg", "b.yaml", "b.jpg"));
  for (const auto& e : entries) {
    SCOPED_TRACE(e.name);
    // Every entry is written as a regular 0600 file owned by 0/0 with mtime 0, so the archive
    // bytes do not depend on who ran it or when.
    EXPECT_EQ(e.mode, 0100600);
    EXPECT_EQ(e.uid, 0);
    EXPECT_EQ(e.gid, 0);
    EXPECT_EQ(e.mtime, 0);
    // Picture entries are compared with their sources under pics, and meta entries with the file
    // in the result directory.
    const std::string source = e.name.ends_with(".jpg") ? dir / ("pics/" + e.name) : d + "/" + e.name;
    EXPECT_EQ(e.data, testing::ReadAll(source));
  }

  const auto listing = TarListing(path);
  ASSERT_EQ(listing.exit_code, 0) << listing.err;
  EXPECT_EQ(listing.err, "");
  EXPECT_THAT(listing.out,
              ::testing::MatchesRegex("(-rw------- 0/0 +[0-9]+ 1970-01-01 00:00 [aAbB]\\.(yaml|jpg)\n){5}"));
  EXPECT_THAT(listing.out, HasSubstr(" 3000 1970-01-01 00:00 b.jpg\n"));

  // The header bytes of the first entry, field by field.
  const std::string bytes = testing::ReadAll(path);
  const Header h(bytes.substr(0, 512));
  EXPECT_EQ(h.Name(), "B.yaml");
  // The mode, uid and gid fields are each six octal digits followed by a space and a NUL.
  EXPECT_EQ(h.Field(100, 8), std::string("000600 \0", 8));
  EXPECT_EQ(h.Field(108, 8), std::string("000000 \0", 8));
  EXPECT_EQ(h.Field(116, 8), std::string("000000 \0", 8));
  // The size field is eleven octal digits followed by a space at offset 135. Its value must equal
  // the size libarchive read for the first entry.
  EXPECT_EQ(h.Field(124, 11).find_first_not_of("01234567"), std::string::npos);
  EXPECT_EQ(h.Field(135, 1), " ");
  EXPECT_EQ(std::strtol(h.Field(124, 11).c_str(), nullptr, 8), static_cast<long>(entries[0].size));
  EXPECT_EQ(h.Field(136, 12), "00000000000 ");
  // The checksum is six octal digits followed by a NUL and a space, and it must match the sum
  // computed by Header::Checksum.
  EXPECT_EQ(std::strtoul(h.Field(148, 6).c_str(), nullptr, 8), h.Checksum());
  EXPECT_EQ(h.Field(154, 2), std::string("\0 ", 2));
  // Typeflag '0' marks a regular file, and the link-name field is all NULs.
  EXPECT_EQ(h.Field(156, 1), "0");
  EXPECT_EQ(h.Field(157, 100), std::string(100, '\0'));
  // The magic "ustar\0" followed by version "00" is what makes this a POSIX ustar header.
  EXPECT_EQ(h.Field(257, 8), std::string("ustar\0"
                                         "00",
                                         8));
  EXPECT_EQ(h.Field(265, 64), std::string(64, '\0'));  // uname, gname
  // The devmajor and devminor fields parse to 0, and the 155-byte prefix field is unused.
  EXPECT_EQ(std::strtol(h.Field(329, 8).c_str(), nullptr, 8), 0);
  EXPECT_EQ(std::strtol(h.Field(337, 8).c_str(), nullptr, 8), 0);
  EXPECT_EQ(h.Field(345, 155), std::string(155, '\0'));
  // Two zero blocks close it, nothing after them.
  ASSERT_EQ(bytes.size() % 512, 0u);
  // The archive ends in exactly two zero blocks. The block before them holds the tail of b.jpg:
  // 3000 bytes span six blocks, with 440 bytes of 'b' in the last one, so that block is not all
  // zeros and the trailer cannot be longer than two blocks.
  EXPECT_EQ(bytes.substr(bytes.size() - 1024), std::string(1024, '\0'));
  EXPECT_NE(bytes.substr(bytes.size() - 1536, 512), std::string(512, '\0'));

  EXPECT_THAT(capture.Messages(Level::kWarning), IsEmpty());
  // The directory and the pictures are untouched; the archive goes with its owner.
  EXPECT_EQ(testing::ReadAll(a_jpg), "picture a");
  // Releasing the file handle releases the archive. Since it never had a name in tmp, the
  // directory is still empty afterwards.
  made.value().file.reset();
  EXPECT_THAT(DirNames(tmp), IsEmpty());
}

TEST_F(TarArchiveTest, Rows) {
  const std::string listed = dir.Write("pics/listed.jpg", "x");
  const struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // under the result directory
    std::vector<std::string> entries;                        // empty: the archive fails
    const char* error;
  } rows[] = {
      {"picture missing", {{"a.yaml", RecognitionMeta(dir / "pics/gone.jpg")}}, {"a.yaml"}, ""},
      {"empty dirtyrecognition picture next to an internvldetect one",
       {{"a.yaml", "dirtyrecognition:\n  picture_path: \"\"\ninternvldetect:\n  picture_path: " + listed + "\n"}},
       {"a.yaml"},
       ""},
      {"internvldetect alone names the picture",
       {{"a.yaml", "dirtyrecognition: null\ninternvldetect:\n  picture_path: " + listed + "\n"}},
       {"a.yaml", "listed.jpg"},
       ""},
      {"empty file, and a meta file in a sub-directory",
       {{"e.yaml", ""}, {"sub/c.yaml", "map_id: m\n"}},
       {"e.yaml", "c.yaml"},
       ""},
      {"empty directory", {}, {}, "no file found"},
      {"a scalar document",
       {{"a.yaml", "hello\n"}},
       {},
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `hello` into water_detect.DirtyMeta"},
      {"a sequence document",
       {{"a.yaml", "- 1\n- 2\n"}},
       {},
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into water_detect.DirtyMeta"},
      {"time_sec not a number",
       {{"a.yaml", "internvldetect:\n  time_sec: abc\n"}},
       {},
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `abc` into int64"},
      {"broken YAML", {{"a.yaml", "a: [1,\n"}}, {}, "yaml: line 2: did not find expected node content"},
      {"a meta file's write cut short by a crash",
       {{"a.yaml", "map_id: m\n"}, {".b.yaml.tmp", "a: [1,\n"}, {".yaml", "map_id: n\n"}},
       {".yaml", "a.yaml"},
       ""},
      {"only a cut-short write", {{".b.yaml.tmp", "map_id: m\n"}}, {}, "no file found"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string d = ResultDir();
    // Write takes a path relative to the temporary tree, so the tree's prefix and the slash after
    // it are stripped from d.
    for (const auto& [name, text] : row.files) dir.Write(d.substr(dir.path().size() + 1) + "/" + name, text);
    auto made = CreateTarFile(d, "row", tmp);
    // In the Row type, an empty entries list marks a row that must fail. In that case the error
    // message is compared exactly.
    if (row.entries.empty()) {
      ASSERT_FALSE(made.ok());
      EXPECT_EQ(made.error().message(), row.error);
    } else {
      ASSERT_TRUE(made.ok()) << made.error().message();
      EXPECT_THAT(Names(ReadArchive(Reopenable(made.value()))), ElementsAreArray(row.entries));
    }
    EXPECT_THAT(capture.Messages(Level::kWarning), IsEmpty());
    // Overwriting made with an error destroys any archive it held. Tmp must be empty after every
    // row, whether it succeeded or failed.
    made = Error("dropped");
    EXPECT_THAT(DirNames(tmp), IsEmpty());
    // Archiving only reads the pictures, so the listed picture keeps its content across all rows.
    EXPECT_EQ(testing::ReadAll(listed), "x");
  }
}

// The empty directory is told from a failure by identity, not by text: the
// task warns for the one and logs an error for the other.
TEST_F(TarArchiveTest, OnlyADirectoryWithoutFilesIsNoFileFound) {
  const struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // under the result directory
    bool no_file_found;
  } rows[] = {
      {"empty directory", {}, true},
      {"only a cut-short write", {{".b.yaml.tmp", "map_id: m\n"}}, true},
      {"broken YAML", {{"a.yaml", "a: [1,\n"}}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string d = ResultDir();
    for (const auto& [name, text] : row.files) dir.Write(d.substr(dir.path().size() + 1) + "/" + name, text);
    auto made = CreateTarFile(d, "row", tmp);
    ASSERT_FALSE(made.ok());
    // NoFileFound is matched by identity. Only a directory with no usable file, including one
    // holding only a cut-short write, produces it. Broken YAML fails with a different error.
    EXPECT_EQ(made.error().Is(NoFileFound()), row.no_file_found) << made.error().message();
  }
  EXPECT_EQ(NoFileFound().message(), "no file found");
  // An error with the same text is still not NoFileFound, because Is compares identity rather than
  // message.
  EXPECT_FALSE(Error("no file found").Is(NoFileFound()));
}

// A FIFO or a link among the meta files fails the directory, without a hang.
TEST_F(TarArchiveTest, StrayFifoOrLinkFailsTheDirectory) {
  // Both the FIFO and the link are named x.yaml. The link points at a readable YAML file outside
  // the directory, and it must be neither followed nor changed.
  const std::string target = dir.Write("elsewhere.yaml", "map_id: m\n");
  const struct Row {
    const char* name;
    std::function<int(const std::string&)> make;
  } rows[] = {
      {"fifo", [](const std::string& p) { return mkfifo(p.c_str(), 0644); }},
      {"link", [&](const std::string& p) { return symlink(target.c_str(), p.c_str()); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string d = ResultDir();
    ASSERT_EQ(row.make(d + "/x.yaml"), 0);
    // The promise is held by a shared_ptr so that the detached thread keeps it alive even if it
    // outlives the test. A hang then fails the row after ten seconds instead of blocking the whole
    // binary.
    auto done = std::make_shared<std::promise<Result<TarArchive>>>();
    auto result = done->get_future();
    // tmp is captured as a copy so the detached thread does not depend on the fixture, which may
    // already be gone.
    std::thread([done, d, tmp = tmp] { done->set_value(CreateTarFile(d, "stray", tmp)); }).detach();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    auto made = result.get();
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().message(), "open " + d + "/x.yaml: not a regular file");
    EXPECT_THAT(DirNames(tmp), IsEmpty());
  }
  EXPECT_EQ(testing::ReadAll(target), "map_id: m\n");
}

// A writer closed with no entries reports no error, and the file it produced is exactly two zero
// blocks, 1024 bytes.
TEST_F(TarArchiveTest, WriterWithoutEntriesWritesTwoZeroBlocks) {
  const std::string path = dir / "empty.tar";
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
  ASSERT_TRUE(fd.Valid());
  {
    auto w = TarWriter::Open(fd.Get());
    ASSERT_TRUE(w.ok());
    ASSERT_FALSE(w.value()->Close());
  }
  EXPECT_EQ(testing::ReadAll(path), std::string(1024, '\0'));
}

TEST_F(TarArchiveTest, AFileShorterThanItsSizeFailsTheEntry) {
  const std::string path = dir / "short.tar";
  UniqueFd out(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
  const std::string source = dir.Write("five", "12345");
  UniqueFd in(open(source.c_str(), O_RDONLY));
  ASSERT_TRUE(out.Valid() && in.Valid());
  auto w = TarWriter::Open(out.Get());
  ASSERT_TRUE(w.ok());
  // The declared size is 10 but the source holds only 5 bytes, so the entry fails with an
  // unexpected-EOF error that names the source path.
  const Error err = w.value()->AddEntry("five", in.Get(), 10, source);
  EXPECT_EQ(err.message(), "read " + source + ": unexpected EOF");
}

TEST_F(TarArchiveTest, LongAndNonAsciiNamesGetAPaxPath) {
  const std::string d = ResultDir();
  const std::string long_name = std::string(120, 'x') + ".jpg";
  const std::string cjk = "\xe5\x9b\xbe\xe7\x89\x87.jpg";  // 图片.jpg
  // At exactly 100 bytes this name fills the ustar name field with no NUL. It still fits, so it
  // gets no pax header, as the typeflags below show.
  const std::string hundred = std::string(96, 'p') + ".png";
  ASSERT_EQ(hundred.size(), 100u);
  const std::string rel = d.substr(dir.path().size() + 1);
  dir.Write(rel + "/1.yaml", RecognitionMeta(dir.Write("pics/" + long_name, "long")));
  dir.Write(rel + "/2.yaml", RecognitionMeta(dir.Write("pics/" + cjk, "cjk")));
  dir.Write(rel + "/3.yaml", RecognitionMeta(dir.Write("pics/" + hundred, "hundred")));
  auto made = CreateTarFile(d, "pax", tmp);
  ASSERT_TRUE(made.ok()) << made.error().message();
  const std::string path = Reopenable(made.value());
  EXPECT_THAT(Names(ReadArchive(path)), ElementsAre("1.yaml", long_name, "2.yaml", cjk, "3.yaml", hundred));
  const auto listing = TarListing(path);
  EXPECT_EQ(listing.exit_code, 0);
  EXPECT_EQ(listing.err, "");
  for (const auto& name : {long_name, cjk, hundred}) EXPECT_THAT(listing.out, HasSubstr(" " + name + "\n"));

  // Raw blocks: a pax header with one path= record before the first two only.
  const std::string bytes = testing::ReadAll(path);
  std::vector<std::string> pax_records;
  std::vector<std::string> typeflags;
  // Walks the raw archive block by block. Each header is followed by its data, padded to a
  // multiple of 512 bytes. The walk stops at the first block whose name is empty, which is the
  // zero trailer.
  for (size_t at = 0; at + 512 <= bytes.size();) {
    const Header h(bytes.substr(at, 512));
    if (h.Name().empty()) break;
    typeflags.push_back(h.Field(156, 1));
    // The 12-byte size field includes its trailing space, where strtoul stops.
    const size_t size = std::strtoul(h.Field(124, 12).c_str(), nullptr, 8);
    if (h.Field(156, 1) == "x") {
      EXPECT_THAT(h.Name(), ::testing::StartsWith("PaxHeader/"));
      pax_records.push_back(bytes.substr(at + 512, size));
    }
    // Skips the header and the padded data: for a size of 11, (11 + 511) / 512 × 512 = 512 bytes
    // of data follow.
    at += 512 + (size + 511) / 512 * 512;
  }
  // The order is meta, pax, long picture, meta, pax, CJK picture, meta, 100-byte picture. Only the
  // first two pictures need a pax path.
  EXPECT_THAT(typeflags, ElementsAre("0", "x", "0", "0", "x", "0", "0", "0"));
  ASSERT_EQ(pax_records.size(), 2u);
  // A pax record's length prefix counts itself. For the 124-byte name, "134 path=" plus the name
  // plus the newline comes to 3 + 1 + 5 + 124 + 1 = 134, which is 124 + 10. The 10-byte CJK name
  // gives 2 + 1 + 5 + 10 + 1 = 19.
  EXPECT_EQ(pax_records[0], std::to_string(long_name.size() + 10) + " path=" + long_name + "\n");
  EXPECT_EQ(pax_records[1], std::to_string(cjk.size() + 9) + " path=" + cjk + "\n");
}

TEST_F(TarArchiveTest, BinaryPicturePathIsArchivedUnderItsRawBytes) {
  const std::string d = ResultDir();
  const std::string raw = "bad\xff\xfe.jpg";
  const std::string picture = dir.Write("pics/" + raw, "raw");
  // base64 of the picture path, as the filing side writes bytes that are not UTF-8.
  std::string b64;
  {
    // Encodes three input bytes as four characters from the standard base64 alphabet. When one or
    // two bytes are left over, the missing characters are written as '='.
    static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::string& s = picture;
    for (size_t i = 0; i < s.size(); i += 3) {
      uint32_t v = static_cast<unsigned char>(s[i]) << 16;
      if (i + 1 < s.size()) v |= static_cast<unsigned char>(s[i + 1]) << 8;
      if (i + 2 < s.size()) v |= static_cast<unsigned char>(s[i + 2]);
      b64 += kAlphabet[v >> 18 & 63];
      b64 += kAlphabet[v >> 12 & 63];
      b64 += i + 1 < s.size() ? kAlphabet[v >> 6 & 63] : '=';
      b64 += i + 2 < s.size() ? kAlphabet[v & 63] : '=';
    }
  }
  dir.Write(d.substr(dir.path().size() + 1) + "/a.yaml",
            "dirtyrecognition:\n  picture_path: !!binary " + b64 + "\ninternvldetect: null\n");
  auto made = CreateTarFile(d, "bin", tmp);
  ASSERT_TRUE(made.ok()) << made.error().message();
  // The picture is found through the decoded binary path, and its entry is named with the raw
  // bytes of the file name.
  EXPECT_THAT(made.value().pictures, ElementsAre(picture));
  const auto entries = ReadArchive(Reopenable(made.value()));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].name, raw);
  EXPECT_EQ(entries[1].data, "raw");
}

TEST_F(TarArchiveTest, AnExistingArchiveNameIsNeverFollowedNorRemoved) {
  const std::string d = ResultDir();
  dir.Write(d.substr(dir.path().size() + 1) + "/a.yaml", "map_id: m\n");
  const std::string target = dir.Write("target", "keep");
  // A symlink already sits at the archive's name. Creation must fail with "file exists" and leave
  // both the link and its target untouched.
  ASSERT_EQ(symlink(target.c_str(), (tmp + "/taken.tar").c_str()), 0);
  auto made = CreateTarFile(d, "taken", tmp);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().message(), "open " + tmp + "/taken.tar: file exists");
  char buf[4096] = {};
  ASSERT_GT(readlink((tmp + "/taken.tar").c_str(), buf, sizeof buf - 1), 0);
  EXPECT_EQ(std::string(buf), target);
  EXPECT_EQ(testing::ReadAll(target), "keep");
}

// The archive lives only through its descriptor, rewound for the upload:
// nothing in the tmp directory outlives a process that dies mid-task.
TEST_F(TarArchiveTest, TheArchiveHasNoNameOnDisk) {
  const std::string d = ResultDir();
  dir.Write(d.substr(dir.path().size() + 1) + "/a.yaml", RecognitionMeta(dir.Write("pics/a.jpg", "picture a")));
  auto made = CreateTarFile(d, "nameless", tmp);
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_EQ(made.value().file->path(), tmp + "/nameless.tar");
  // The archive has already lost its name in tmp while it is still open and usable.
  EXPECT_THAT(DirNames(tmp), IsEmpty());
  std::string bytes(1024, '\0');
  // Reading straight from the descriptor must start at the first header. That shows the file was
  // rewound after writing.
  ASSERT_EQ(read(made.value().file->fd(), bytes.data(), bytes.size()), 1024);
  EXPECT_EQ(Header(bytes.substr(0, 512)).Name(), "a.yaml") << "read from the first byte";
  EXPECT_EQ(bytes, testing::ReadAll(Reopenable(made.value())).substr(0, 1024));
}

// A path holding a NUL byte (YAML's "\0") names no file: the system would act
// on the text before the NUL. Such a picture is missing with a warning; the
// file before the NUL is neither archived nor touched, and the other meta
// file's picture still goes in.
TEST_F(TarArchiveTest, APicturePathHoldingANulNamesNoFile) {
  const std::string victim = dir.Write("pics/victim", "victim");
  const std::string victim_jpg = dir.Write("pics/victim.jpg", "victim jpg");
  const std::string other = dir.Write("pics/other.jpg", "other");
  const struct Row {
    const char* name;
    std::string yaml_path;  // inside YAML double quotes
    bool internvl;
  } rows[] = {
      {"NUL before .jpg", victim + "\\0.jpg", false},
      {"NUL after a picture's own name", victim_jpg + "\\0.jpg", false},
      {"NUL in the directory part", dir.path() + "/pics\\0/other.jpg", false},
      {"NUL in internvldetect's picture", victim + "\\0.png", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row expects exactly one warning, so the capture is cleared first.
    capture.Clear();
    const std::string d = ResultDir();
    const std::string rel = d.substr(dir.path().size() + 1);
    const std::string field = "  picture_path: \"" + row.yaml_path + "\"\n";
    dir.Write(rel + "/a.yaml", row.internvl ? "dirtyrecognition: null\ninternvldetect:\n" + field
                                            : "dirtyrecognition:\n" + field + "internvldetect: null\n");
    dir.Write(rel + "/b.yaml", RecognitionMeta(other));
    // cut is the path as decoded from the meta file, with the escape replaced by a real NUL byte.
    std::string cut = row.yaml_path;
    cut.replace(cut.find("\\0"), 2, std::string(1, '\0'));
    // quoted is how the warning renders the path: the same quoted text with the NUL shown as \x00.
    std::string quoted = "\"" + row.yaml_path + "\"";
    quoted.replace(quoted.find("\\0"), 2, "\\x00");
    auto meta = DecodeDirtyMeta(testing::ReadAll(d + "/a.yaml"));
    ASSERT_TRUE(meta.ok()) << meta.error().message();
    // The decoder keeps the NUL inside the path rather than truncating it. Whether the file gets
    // opened is left for CreateTarFile to decide.
    ASSERT_EQ(PicturePath(meta.value()), cut) << "the meta file carries the NUL";

    auto made = CreateTarFile(d, "nul", tmp);
    ASSERT_TRUE(made.ok()) << made.error().message();
    const auto entries = ReadArchive(Reopenable(made.value()));
    EXPECT_THAT(Names(entries), ElementsAre("a.yaml", "b.yaml", "other.jpg"));
    EXPECT_THAT(made.value().pictures, ElementsAre(other));
    EXPECT_THAT(capture.Messages(Level::kWarning),
                ElementsAre("picture " + quoted + " left alone: lstat " + quoted + ": invalid argument\n"));
    EXPECT_EQ(testing::ReadAll(victim), "victim");
    EXPECT_EQ(testing::ReadAll(victim_jpg), "victim jpg");
    EXPECT_EQ(testing::ReadAll(other), "other");
  }
}

// Hostile picture paths.
struct Thing {
  // Holds an lstat snapshot plus either a regular file's content or a link's text. It is used to
  // show that a path was left exactly as it was.
  struct stat st {};
  std::string content;  // of a regular file, or a link's text
};
// lstat does not follow links. If it fails, the zeroed stat and empty content are returned, so two
// looks at a path that is missing both times compare equal.
Thing Look(const std::string& path) {
  Thing t;
  if (lstat(path.c_str(), &t.st) != 0) return t;
  if (S_ISREG(t.st.st_mode)) t.content = testing::ReadAll(path);
  if (S_ISLNK(t.st.st_mode)) {
    char buf[4096] = {};
    if (readlink(path.c_str(), buf, sizeof buf - 1) > 0) t.content = buf;
  }
  return t;
}
// Compares inode, file type and mode, size and content, but not timestamps. A replaced, rewritten
// or retyped path fails the comparison.
bool Same(const Thing& a, const Thing& b) {
  return a.st.st_ino == b.st.st_ino && a.st.st_mode == b.st.st_mode && a.st.st_size == b.st.st_size &&
         a.content == b.content;
}

// The whole table runs in a child whose /etc/hostname and /etc/passwd are
// temporary files bind-mounted over the machine's: no row can touch those.
TEST(TarArchiveHostile, PicturePaths) {
  // The parent run has no ROBOT_HOSTILE_DIR set. It prepares replacement files and reruns this one
  // test in a child whose setup bind-mounts them over /etc/hostname and /etc/passwd. The child
  // sees the variable and runs the rows.
  const char* child_dir = std::getenv("ROBOT_HOSTILE_DIR");
  if (child_dir == nullptr) {
    testing::TempDir top;
    const std::string hostname = top.Write("hostname", "robot-7\n");
    const std::string passwd = top.Write("passwd", "root:x:0:0::/root:/bin/sh\n");
    const auto r = RunChildTest("TarArchiveHostile.PicturePaths",
                                "mount --bind " + testing::ShellQuote(hostname) + " /etc/hostname; mount --bind " +
                                    testing::ShellQuote(passwd) + " /etc/passwd",
                                {{"ROBOT_HOSTILE_DIR", top.path()}});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    // The child must report exactly one passed test, which rules out a run that filtered to
    // nothing. The replacement passwd must still be intact afterwards.
    EXPECT_THAT(r.out, HasSubstr("[  PASSED  ] 1 test")) << r.out << r.err;
    EXPECT_EQ(testing::ReadAll(passwd), "root:x:0:0::/root:/bin/sh\n");
    return;
  }
  // Rows run only when the bound passwd is visible, so a child without the mounts stops here
  // before touching any real system file.
  ASSERT_EQ(testing::ReadAll("/etc/passwd"), "root:x:0:0::/root:/bin/sh\n") << "not in the child's namespace";
  testing::TempDir dir;
  testing::LogCapture capture;
  const std::string tmp = dir.Mkdir("tmp");
  const std::string p = dir.Mkdir("p");
  dir.Write("p/y.jpg", "y");
  dir.Write("p/run.bag", "bag");
  // The regular files differ from a picture name only by extension, case or a missing dot. The
  // rows below show that a case-insensitive image extension is accepted, while .bak, .bag and a
  // bare "jpg" are rejected.
  dir.Write("p/x.jpg.bak", "bak");
  dir.Write("p/jpg", "jpg");
  dir.Write("p/X.JPG", "upper");
  dir.Write("p/y.Tiff", "tiff");
  dir.Write("p/z.webp", "webp");
  // A FIFO, a directory, a character device and three symlinks all carry image extensions. Each
  // one must be rejected by its file type, whatever its name.
  ASSERT_EQ(mkfifo((p + "/f.jpg").c_str(), 0644), 0);
  dir.Mkdir("p/d.png");
  ASSERT_EQ(mknod((p + "/z.jpg").c_str(), S_IFCHR | 0644, makedev(1, 5)), 0);
  ASSERT_EQ(symlink((p + "/y.jpg").c_str(), (p + "/x.jpg").c_str()), 0);
  ASSERT_EQ(symlink("/etc/passwd", (p + "/pw.jpg").c_str()), 0);
  ASSERT_EQ(symlink((p + "/nothing.jpg").c_str(), (p + "/dangling.jpg").c_str()), 0);
  dir.Write("real/p.jpg", "under a link");
  // The file is reached through a linked directory. The rows show that a link in a directory part
  // of the path does not keep the picture out of the archive.
  ASSERT_EQ(symlink((dir / "real").c_str(), (dir / "linked").c_str()), 0);

  const struct Row {
    std::string picture;
    bool archived;
  } rows[] = {
      {"/etc/hostname", false}, {"/etc/passwd", false},       {p + "/run.bag", false},      {p + "/x.jpg.bak", false},
      {p + "/jpg", false},      {p + "/X.JPG", true},         {p + "/y.Tiff", true},        {p + "/z.webp", true},
      {p + "/f.jpg", false},    {p + "/d.png", false},        {p + "/z.jpg", false},        {p + "/x.jpg", false},
      {p + "/pw.jpg", false},   {p + "/dangling.jpg", false}, {dir / "linked/p.jpg", true},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.picture);
    capture.Clear();
    const std::string d = dir.Mkdir("rows/" + std::to_string(++n) + "/t/cam5/dirty");
    dir.Write("rows/" + std::to_string(n) + "/t/cam5/dirty/a.yaml", RecognitionMeta(row.picture));
    const Thing before = Look(row.picture);
    Thing target_before;
    // When the picture is a link, its target is snapshotted as well, so the check at the end can
    // prove the target was not modified through the link.
    if (S_ISLNK(before.st.st_mode)) target_before = Look(before.content);

    // A worker that hangs fails the row instead of the whole binary.
    auto done = std::make_shared<std::promise<Result<TarArchive>>>();
    auto result = done->get_future();
    std::thread([done, d, tmp] { done->set_value(CreateTarFile(d, "h", tmp)); }).detach();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    auto made = result.get();
    ASSERT_TRUE(made.ok()) << made.error().message();
    const auto entries = ReadArchive(Reopenable(made.value()));
    // The picture entry is expected under the path's last component.
    const std::string base = row.picture.substr(row.picture.rfind('/') + 1);
    if (row.archived) {
      EXPECT_THAT(Names(entries), ElementsAre("a.yaml", base));
      EXPECT_THAT(made.value().pictures, ElementsAre(row.picture));
      EXPECT_THAT(capture.Messages(Level::kWarning), IsEmpty());
    } else {
      EXPECT_THAT(Names(entries), ElementsAre("a.yaml"));
      EXPECT_THAT(made.value().pictures, IsEmpty());
      const auto warnings = capture.Messages(Level::kWarning);
      // A rejected picture gives exactly one warning. It names the path and ends with a newline.
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_THAT(warnings[0], HasSubstr(row.picture));
      EXPECT_TRUE(warnings[0].ends_with("\n"));
    }
    // Whether or not the picture was archived, the path, and a link's target, must keep the same
    // inode, type, size and content.
    EXPECT_TRUE(Same(Look(row.picture), before));
    if (S_ISLNK(before.st.st_mode)) {
      EXPECT_TRUE(Same(Look(before.content), target_before));
    }
  }
}

}  // namespace
}  // namespace robot::water_detect
