/*
 * Turns the recording records into JSON and reads some of them back from text. Each to_json()
 * fills an ordered object key by key, so the order of the assignments is the order in the output,
 * and larger records nest the smaller ones through their own to_json(). Parsing hands the text to
 * the shared decoder and passes its error on as a string.
 */
#include "korvelith_lib/recording/records.hpp"

namespace korvelith_lib::recording {

namespace json = korvelith_core::json;
namespace decode = korvelith_core::decode;

namespace {

// Joins the call operators of several lambdas in one object, so std::visit picks by type. An
// alternative that no lambda accepts stops the build instead of being missed at run time.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Written when present, left out when absent.
void put_if(OrderedJson& out, const char* key, const std::optional<std::string>& value) {
  if (value) out[key] = *value;
}

}  // namespace

// "kind" is always set and tells which other key to expect: "progress" comes only with
// "transcribing", "error" only with "failed".
OrderedJson RecordingStatus::to_json() const {
  OrderedJson out = OrderedJson::object();
  std::visit(Overloaded{[&](const Recording&) { out["kind"] = "recording"; },
                        [&](const Transcribing& t) {
                          out["kind"] = "transcribing";
                          out["progress"] = json::f32_number(t.progress);
                        },
                        [&](const Done&) { out["kind"] = "done"; },
                        [&](const Failed& f) {
                          out["kind"] = "failed";
                          out["error"] = f.error;
                        }},
             value);
  return out;
}

OrderedJson RecordingMeta::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["id"] = id;
  // Without a label the key stays and holds null, while an absent title, summary path or calendar
  // id leaves its key out. Readers have to cope with both forms.
  out["label"] = label ? OrderedJson(*label) : OrderedJson(nullptr);
  put_if(out, "title", title);
  out["started_at_ms"] = started_at_ms;
  out["duration_ms"] = duration_ms;
  out["status"] = status.to_json();
  out["audio_path"] = audio_path;
  out["whisper_transcript_path"] = whisper_transcript_path;
  put_if(out, "summary_path", summary_path);
  put_if(out, "calendar_event_id", calendar_event_id);
  put_if(out, "calendar_account_id", calendar_account_id);
  return out;
}

std::string RecordingMeta::to_file_text() const { return json::dump_pretty(to_json()); }

std::expected<RecordingMeta, std::string> RecordingMeta::parse(std::string_view text) {
  auto meta = decode::from_bytes<RecordingMeta>(text);
  if (!meta) return std::unexpected(meta.error().text());
  return std::move(*meta);
}

// A text that fails to decode gives an error in place of the list, so there are no edits to apply
// from it.
std::expected<std::vector<MetaEdit>, std::string> MetaEdit::parse_list(std::string_view text) {
  auto edits = decode::from_bytes<std::vector<MetaEdit>>(text);
  if (!edits) return std::unexpected(edits.error().text());
  return std::move(*edits);
}

OrderedJson TranscriptLine::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["start_ms"] = start_ms;
  out["end_ms"] = end_ms;
  out["text"] = text;
  out["source"] = source;
  // Absent tokens leave the key out; a present but empty list is written as [].
  if (tokens) {
    OrderedJson list = OrderedJson::array();
    for (const auto& token : *tokens) list.push_back(token.to_json());
    out["tokens"] = std::move(list);
  }
  return out;
}

OrderedJson TranscriptFile::to_json() const {
  // Made as an array up front, so a transcript without lines is written with "segments": [] and
  // not null.
  OrderedJson list = OrderedJson::array();
  for (const auto& line : segments) list.push_back(line.to_json());
  OrderedJson out = OrderedJson::object();
  out["segments"] = std::move(list);
  return out;
}

std::string TranscriptFile::to_file_text() const { return json::dump_pretty(to_json()); }

std::expected<TranscriptFile, std::string> TranscriptFile::parse(std::string_view text) {
  auto file = decode::from_bytes<TranscriptFile>(text);
  if (!file) return std::unexpected(file.error().text());
  return std::move(*file);
}

// The status is nested, not merged in: a finished recording gives "status": {"kind": "done"}
// beside its id.
OrderedJson ProgressPayload::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["id"] = id;
  out["status"] = status.to_json();
  return out;
}

OrderedJson RecordingWarn::to_json() const {
  OrderedJson out = OrderedJson::object();
  // The key is always there; null marks a warning that carries no recording id.
  out["id"] = id ? OrderedJson(*id) : OrderedJson(nullptr);
  out["kind"] = kind;
  out["message"] = message;
  return out;
}

}  // namespace korvelith_lib::recording
