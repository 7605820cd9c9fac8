/*
 * Decodes the assistant's saved choices and preferences from JSON, and gives a model choice its
 * display label. Each object is read through a Members reader, which passes every member on to the
 * decoder of its type and remembers the first failure. Errors travel upward as text, each level
 * putting its member's name in front. Model and embedding choices read their `kind` tag first and
 * then just the members of that variant.
 */
#include "korvelith_lib/assistant/prefs.hpp"

#include <filesystem>

#include "korvelith_core/utf8.hpp"

namespace korvelith_lib::assistant {

// Drops the folder and the last extension: "/models/a.b.gguf" becomes "a.b". A path ending in a
// slash has no stem and is returned whole.
std::string file_stem_label(const std::string& path) {
  auto stem = std::filesystem::path(path).stem();
  if (stem.empty()) return path;
  // File names are raw bytes and need not be valid UTF-8, hence the lossy conversion for display.
  return korvelith_core::utf8::lossy(stem.native());
}

std::string ModelChoice::label() const {
  if (const auto* r = remote()) return r->model;
  // local() is dereferenced unchecked, which relies on a choice that is not remote being a local
  // one.
  return file_stem_label(local()->path);
}

}  // namespace korvelith_lib::assistant

namespace korvelith_lib::ipc {

namespace {

using namespace korvelith_lib::assistant;
namespace host = korvelith_agent::host;
namespace oai = korvelith_agent::oai;

// Reads the members of one object in turn; the first failure is kept and the rest are
// skipped. A member's failure names the member, a missing required one names itself.
class Members {
 public:
  // Keeps a reference, so the JSON must outlive the reader.
  explicit Members(const Json& record) : record_(record) {}

  // Leaves `out` untouched on failure. A null member counts as present and goes to the decoder of
  // T, so it is not reported as missing.
  template <typename T>
  void required(std::string_view key, T& out) {
    if (error_) return;
    auto it = record_.find(key);
    if (it == record_.end()) {
      error_ = fmt::format("missing field `{}`", key);
      return;
    }
    auto v = Decode<T>::from(*it);
    if (!v) return fail(key, v.error());
    out = std::move(*v);
  }

  // What counts as absent is decided by optional_field, not by a lookup here.
  template <typename T>
  void optional(std::string_view key, std::optional<T>& out) {
    if (error_) return;
    auto v = optional_field<T>(record_, key);
    if (!v) return fail(key, v.error());
    out = std::move(*v);
  }

  // Absent: `fallback`; null is read as the value it is, and refused unless T takes it.
  template <typename T>
  void or_default(std::string_view key, T& out, T fallback) {
    if (error_) return;
    auto it = record_.find(key);
    if (it == record_.end()) {
      out = std::move(fallback);
      return;
    }
    auto v = Decode<T>::from(*it);
    if (!v) return fail(key, v.error());
    out = std::move(*v);
  }

  // Call it once, last: it moves the kept error out. The caller has already built the value by
  // then, and a partly filled one is dropped if any member failed.
  template <typename R>
  std::expected<R, std::string> result(R value) {
    if (error_) return std::unexpected(std::move(*error_));
    return value;
  }

 private:
  // For key "path" and reason "x" the text is "`path`: x". Callers return straight after it, so
  // the failed value is not stored.
  void fail(std::string_view key, const std::string& why) { error_ = fmt::format("`{}`: {}", key, why); }

  const Json& record_;
  std::optional<std::string> error_;
};

enum class Kind { LlamaCpp, Remote };

// The tag of a choice, wherever it stands among the members.
std::expected<Kind, std::string> kind_of(const Json& value) {
  static constexpr EnumName<Kind> kKinds[] = {{Kind::LlamaCpp, "llama_cpp"}, {Kind::Remote, "remote"}};
  auto tag = field<Json>(value, "kind");
  if (!tag) return std::unexpected(tag.error());
  auto kind = decode_enum(*tag, kKinds);
  if (!kind) return std::unexpected("`kind`: " + kind.error());
  return *kind;
}

}  // namespace

template <>
struct Decode<host::ThinkingDialect> {
  static std::expected<host::ThinkingDialect, std::string> from(const Json& value) {
    // get_ref throws on a value of another type, so this check has to come first.
    if (!value.is_string())
      return std::unexpected(
          invalid_type(value, "one of `none`, `enable_thinking`, `reasoning_effort`, `reasoning_strength`"));
    return host::parse_thinking_dialect(value.get_ref<const std::string&>());
  }
};

template <>
struct Decode<oai::ReasoningEffort> {
  static std::expected<oai::ReasoningEffort, std::string> from(const Json& value) {
    return oai::parse_reasoning_effort(value);
  }
};

std::expected<ModelChoice, std::string> Decode<ModelChoice>::from(const Json& value) {
  auto kind = kind_of(value);
  if (!kind) return std::unexpected(kind.error());
  Members m(value);
  // Just the chosen variant's members are looked up, so leftovers of the other kind are ignored.
  if (*kind == Kind::LlamaCpp) {
    ModelChoice::LlamaCpp local;
    m.required("path", local.path);
    return m.result(ModelChoice{std::move(local)});
  }
  ModelChoice::Remote remote;
  m.required("provider_id", remote.provider_id);
  m.required("base_url", remote.base_url);
  m.required("model", remote.model);
  // A record without these two members still decodes, to no key required and no thinking dialect.
  m.or_default("requires_key", remote.requires_key, false);
  m.or_default("thinking", remote.thinking, host::ThinkingDialect::None);
  return m.result(ModelChoice{std::move(remote)});
}

std::expected<EmbeddingChoice, std::string> Decode<EmbeddingChoice>::from(const Json& value) {
  auto kind = kind_of(value);
  if (!kind) return std::unexpected(kind.error());
  Members m(value);
  if (*kind == Kind::LlamaCpp) {
    EmbeddingChoice::LlamaCpp local;
    m.required("path", local.path);
    m.optional("pooling", local.pooling);
    m.optional("ubatch", local.ubatch);
    return m.result(EmbeddingChoice{std::move(local)});
  }
  EmbeddingChoice::Remote remote;
  m.required("base_url", remote.base_url);
  m.required("model", remote.model);
  // Unlike in a model choice, a remote embedding choice may leave out its provider.
  m.optional("provider_id", remote.provider_id);
  return m.result(EmbeddingChoice{std::move(remote)});
}

std::expected<AssistantPrefs, std::string> Decode<AssistantPrefs>::from(const Json& value) {
  // None of the members below is required, so nothing later would report a missing field for an
  // array or a number. An empty object is accepted and leaves keep_running false.
  if (!value.is_object()) return std::unexpected(invalid_type(value, "a map"));
  AssistantPrefs p;
  Members m(value);
  m.optional("model", p.model);
  m.optional("embedding", p.embedding);
  m.optional("decision", p.decision);
  m.optional("decision_screen", p.decision_screen);
  m.optional("heartbeat_every", p.heartbeat_every);
  m.optional("active_hours", p.active_hours);
  m.optional("max_iterations", p.max_iterations);
  m.optional("may_request_writes", p.may_request_writes);
  m.optional("reasoning_effort", p.reasoning_effort);
  m.optional("enable_thinking", p.enable_thinking);
  m.or_default("keep_running", p.keep_running, false);
  m.optional("roots", p.roots);
  m.optional("search", p.search);
  m.optional("orders", p.orders);
  m.optional("follow_ups", p.follow_ups);
  m.optional("mail", p.mail);
  m.optional("mail_limit", p.mail_limit);
  m.optional("mac_calendar", p.mac_calendar);
  m.optional("mcp_servers", p.mcp_servers);
  return m.result(std::move(p));
}

}  // namespace korvelith_lib::ipc
