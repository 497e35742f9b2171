/*
 * Turns a DirtyMeta into YAML text through libyaml's event emitter. EncodeDirtyMeta drives a
 * Writer through stream, mapping and sequence events, and the two Write helpers lay out each
 * present message's fields in a fixed order. Writer owns the emitter, collects its output in a
 * string through AppendOutput, and keeps one ok flag that every emit checks, so after the first
 * failure later events are skipped and Finish reports the error. Text picks each scalar's style
 * from its content, which is how the round-trip rules of the format are kept.
 */
#include "water_detect/dirty_meta_yaml.h"

#include <yaml.h>

#include <array>
#include <charconv>
#include <cmath>
#include <memory>

#include "conf/yaml_resolve.h"
#include "robotlib/base/utf8.h"

namespace robot::water_detect {

namespace {

constexpr const char* kBinaryTag = "tag:yaml.org,2002:binary";
// Go's base64 line length for "!!binary" texts.
constexpr size_t kBase64LineLength = 70;

// DecodeRune returning 0 marks an undecodable sequence at i; otherwise the loop advances by the
// bytes it consumed, so an empty string counts as valid.
bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t rune;
    const size_t n = DecodeRune(s, i, &rune);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// The emitter struct comes from new, so libyaml's internal buffers are released first and the
// struct itself after.
struct EmitterDeleter {
  void operator()(yaml_emitter_t* e) const {
    yaml_emitter_delete(e);
    delete e;
  }
};

// libyaml's write handler: each flushed chunk is appended to the string passed as data, and
// returning 1 tells libyaml the write succeeded.
int AppendOutput(void* data, unsigned char* buffer, size_t size) {
  static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
  return 1;
}

// Padded base64, three input bytes to four characters, with one '=' for each byte missing from the
// last group. An encoding under 70 characters stays one line with no line feed; from 70 on it is
// cut into 70-character lines, each ending in a line feed, so a 71-character encoding becomes
// lines of 70 and 1.
std::string Base64Lines(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string enc;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << 16;
    if (i + 1 < in.size()) v |= static_cast<uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8;
    if (i + 2 < in.size()) v |= static_cast<uint32_t>(static_cast<unsigned char>(in[i + 2]));
    enc.push_back(kAlphabet[(v >> 18) & 63]);
    enc.push_back(kAlphabet[(v >> 12) & 63]);
    enc.push_back(i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=');
    enc.push_back(i + 2 < in.size() ? kAlphabet[v & 63] : '=');
  }
  if (enc.size() < kBase64LineLength) return enc;
  std::string out;
  for (size_t i = 0; i < enc.size(); i += kBase64LineLength) {
    out += enc.substr(i, kBase64LineLength);
    out.push_back('\n');
  }
  return out;
}

class Writer {
 public:
  // If initialization fails, ok_ stays false, every later Emit does nothing, and Finish returns
  // the error.
  Writer() : emitter_(new yaml_emitter_t) {
    ok_ = yaml_emitter_initialize(emitter_.get()) != 0;
    if (!ok_) return;
    yaml_emitter_set_output(emitter_.get(), AppendOutput, &out_);
    yaml_emitter_set_unicode(emitter_.get(), 1);
    yaml_emitter_set_width(emitter_.get(), 80);
    yaml_emitter_set_indent(emitter_.get(), 2);
  }

  // The document start is marked implicit, so no "---" is written.
  void StreamStart() {
    Emit([](yaml_event_t* e) { return yaml_stream_start_event_initialize(e, YAML_UTF8_ENCODING); });
    Emit([](yaml_event_t* e) { return yaml_document_start_event_initialize(e, nullptr, nullptr, nullptr, 1); });
  }
  void StreamEnd() {
    Emit([](yaml_event_t* e) { return yaml_document_end_event_initialize(e, 1); });
    // Without this libyaml ends a document whose last scalar is a "|+"
    // block with "...".
    if (ok_) emitter_->open_ended = 0;
    Emit([](yaml_event_t* e) { return yaml_stream_end_event_initialize(e); });
  }
  void MappingStart() {
    Emit([](yaml_event_t* e) {
      return yaml_mapping_start_event_initialize(e, nullptr, nullptr, 1, YAML_BLOCK_MAPPING_STYLE);
    });
  }
  void MappingEnd() {
    Emit([](yaml_event_t* e) { return yaml_mapping_end_event_initialize(e); });
  }
  void SequenceStart() {
    Emit([](yaml_event_t* e) {
      return yaml_sequence_start_event_initialize(e, nullptr, nullptr, 1, YAML_BLOCK_SEQUENCE_STYLE);
    });
  }
  void SequenceEnd() {
    Emit([](yaml_event_t* e) { return yaml_sequence_end_event_initialize(e); });
  }

  // A number or null: always plain.
  void Plain(std::string_view text) { Scalar(text, nullptr, YAML_PLAIN_SCALAR_STYLE); }

  // Branch order matters: invalid UTF-8 is checked first, so such text is always base64. That form
  // becomes a literal block only when Base64Lines split it, which means its encoding reached 70
  // characters. A text holding a line feed is a literal block even when its plain form would read
  // as another type.
  void Text(std::string_view text) {
    if (!ValidUtf8(text)) {
      const std::string b64 = Base64Lines(text);
      Scalar(b64, kBinaryTag,
             b64.find('\n') != std::string::npos ? YAML_LITERAL_SCALAR_STYLE : YAML_PLAIN_SCALAR_STYLE);
    } else if (text.find('\n') != std::string_view::npos) {
      Scalar(text, nullptr, YAML_LITERAL_SCALAR_STYLE);
    } else if (PlainReadsAsOtherType(text)) {
      Scalar(text, nullptr, YAML_DOUBLE_QUOTED_SCALAR_STYLE);
    } else {
      Scalar(text, nullptr, YAML_PLAIN_SCALAR_STYLE);
    }
  }

  // NaN and the infinities use YAML's .nan and .inf words. Finite values get to_chars' shortest
  // general form that reads back as the same float.
  void Float(float f) {
    if (std::isnan(f)) return Plain(".nan");
    if (std::isinf(f)) return Plain(f > 0 ? ".inf" : "-.inf");
    std::array<char, 32> buf;
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), f, std::chars_format::general);
    Plain(std::string_view(buf.data(), static_cast<size_t>(end - buf.data())));
  }

  void Int(int64_t v) { Plain(std::to_string(v)); }

  // A failed event initializer leaves the emitter's problem text null, hence the fallback text.
  // out_ is moved out, so the document can be taken only once.
  Result<std::string> Finish() {
    if (!ok_) {
      return Error(std::string("yaml: ") + (emitter_->problem ? emitter_->problem : "cannot emit the document"));
    }
    return std::move(out_);
  }

 private:
  // A null tag makes both implicit flags true, so the scalar is written untagged. With kBinaryTag
  // both are false, and libyaml writes the tag explicitly.
  void Scalar(std::string_view text, const char* tag, yaml_scalar_style_t style) {
    const bool implicit = tag == nullptr;
    Emit([&](yaml_event_t* e) {
      return yaml_scalar_event_initialize(e, nullptr, reinterpret_cast<yaml_char_t*>(const_cast<char*>(tag)),
                                          reinterpret_cast<yaml_char_t*>(const_cast<char*>(text.data())),
                                          static_cast<int>(text.size()), implicit, implicit, style);
    });
  }

  // Events are handed over to the emitter, which frees them, even on failure.
  template <typename Init>
  void Emit(Init init) {
    // Once ok_ is false no further event is built, so one failure stops the rest of the document.
    if (!ok_) return;
    yaml_event_t event;
    if (!init(&event)) {
      ok_ = false;
      return;
    }
    ok_ = yaml_emitter_emit(emitter_.get(), &event) != 0;
  }

  std::unique_ptr<yaml_emitter_t, EmitterDeleter> emitter_;
  std::string out_;
  bool ok_ = false;
};

// Each dirty zone becomes a mapping whose only key is points, listing x/y/z mappings. The
// dirty_zones key and its sequence are written even when there are no zones.
void WriteDirtyRecognition(Writer& w, const msg::DirtyRecognition& m) {
  w.MappingStart();
  w.Text("dirty_zones");
  w.SequenceStart();
  for (const auto& polygon : m.dirty_zones) {
    w.MappingStart();
    w.Text("points");
    w.SequenceStart();
    for (const auto& p : polygon.points) {
      w.MappingStart();
      w.Text("x");
      w.Float(p.x);
      w.Text("y");
      w.Float(p.y);
      w.Text("z");
      w.Float(p.z);
      w.MappingEnd();
    }
    w.SequenceEnd();
    w.MappingEnd();
  }
  w.SequenceEnd();
  w.Text("result_source");
  w.Text(m.result_source);
  w.Text("picture_path");
  w.Text(m.picture_path);
  w.Text("result");
  w.Text(m.result);
  w.Text("time_sec");
  w.Int(m.time_sec);
  w.MappingEnd();
}

void WriteInternvlDetect(Writer& w, const msg::InternvlDetect& m) {
  w.MappingStart();
  w.Text("picture_path");
  w.Text(m.picture_path);
  w.Text("result");
  w.Text(m.result);
  w.Text("time_sec");
  w.Int(m.time_sec);
  w.MappingEnd();
}

}  // namespace

// Beside the kind the resolver reports, a base-60 float such as 1:20.5 is checked on its own.
bool PlainReadsAsOtherType(std::string_view s) {
  return conf::yaml::ResolvePlain(s).kind != conf::yaml::PlainScalar::Kind::kText || conf::yaml::IsBase60Float(s);
}

// An absent message is written as a plain null, so both message keys always appear. Keys come in
// the same order whether or not the messages are present.
Result<std::string> EncodeDirtyMeta(const DirtyMeta& meta) {
  Writer w;
  w.StreamStart();
  w.MappingStart();
  w.Text("dirtyrecognition");
  if (meta.DirtyRecognition) {
    WriteDirtyRecognition(w, *meta.DirtyRecognition);
  } else {
    w.Plain("null");
  }
  w.Text("internvldetect");
  if (meta.InternvlDetect) {
    WriteInternvlDetect(w, *meta.InternvlDetect);
  } else {
    w.Plain("null");
  }
  w.Text("sub_task_id");
  w.Text(meta.SubTaskId);
  w.Text("map_id");
  w.Text(meta.MapId);
  w.MappingEnd();
  // StreamEnd must come before Finish: it closes the document and clears libyaml's open-ended
  // flag.
  w.StreamEnd();
  return w.Finish();
}

}  // namespace robot::water_detect
