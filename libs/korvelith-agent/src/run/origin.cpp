/*
 * Converts run origins and stop reasons to JSON and reads origins back. The position in the
 * variant is the shared key: writing looks up the name by that index, and reading turns the tag
 * into the same index, which then picks the factory. Input may be an object with a `kind` field or
 * an array with the tag first; both shapes go through tag_index and then build. Bad input comes
 * back as an error text in the unexpected value.
 */
#include "korvelith_agent/run.hpp"

namespace korvelith_agent::run {

namespace {

// The order must match the alternatives of Origin's variant, because kind() indexes this table
// with value.index() and build switches on the same positions. Adding a name also means updating
// the list in unknown_variant and the 0..4 range text.
constexpr std::string_view kOriginKinds[] = {"app", "telegram", "heartbeat", "job", "approval_resume"};

std::string unknown_variant(std::string_view tag) {
  return "unknown variant `" + std::string(tag) +
         "`, expected one of `app`, `telegram`, `heartbeat`, `job`, `approval_resume`";
}

// Expects an index that tag_index produced. A null member means the field was absent, which
// matters just for the kinds that carry data; app and heartbeat ignore it.
std::expected<Origin, std::string> build(size_t index, const Json* member) {
  switch (index) {
    case 0:
      return Origin::app();
    case 2:
      return Origin::heartbeat();
    case 1: {
      if (!member) return std::unexpected("missing field `chat_id`");
      if (member->is_number_integer()) {
        // Unsigned values above INT64_MAX, such as 9223372036854775808, don't fit the signed id
        // and would change value in the conversion below, so they are refused first.
        if (member->is_number_unsigned() && member->get<uint64_t>() > uint64_t(INT64_MAX))
          return std::unexpected("chat_id out of range");
        return Origin::telegram(member->get<int64_t>());
      }
      return std::unexpected("invalid type for `chat_id`: expected i64");
    }
    default: {
      if (!member) return std::unexpected("missing field `id`");
      if (!member->is_string()) return std::unexpected("invalid type for `id`: expected a string");
      std::string id = member->get<std::string>();
      return index == 3 ? Origin::job(std::move(id)) : Origin::approval_resume(std::move(id));
    }
  }
}

std::expected<size_t, std::string> tag_index(const Json& tag, bool integer_tag) {
  if (tag.is_string()) {
    const auto& s = tag.get_ref<const std::string&>();
    for (size_t i = 0; i < std::size(kOriginKinds); ++i)
      if (s == kOriginKinds[i]) return i;
    return std::unexpected(unknown_variant(s));
  }
  if (integer_tag && tag.is_number_integer()) {
    // A negative number skips the lookup and gets the range error. With integer tags on, 3 selects
    // `job` and 5 is refused.
    if (tag.is_number_unsigned() || tag.get<int64_t>() >= 0) {
      const auto v = tag.get<uint64_t>();
      if (v < std::size(kOriginKinds)) return static_cast<size_t>(v);
    }
    return std::unexpected("variant index out of range 0..4");
  }
  // An integer tag also ends here when integer_tag is false.
  return std::unexpected("invalid type for the origin tag: expected a string");
}

}  // namespace

std::string_view Origin::kind() const { return kOriginKinds[value.index()]; }

OrderedJson Origin::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["kind"] = std::string(kind());
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Telegram>) j["chat_id"] = v.chat_id;
        if constexpr (std::is_same_v<T, Job> || std::is_same_v<T, ApprovalResume>) j["id"] = v.id;
      },
      value);
  return j;
}

std::expected<Origin, std::string> Origin::from_json(const Json& j, bool integer_tag) {
  if (j.is_object()) {
    auto tag = j.find("kind");
    if (tag == j.end()) return std::unexpected("missing field `kind`");
    auto index = tag_index(*tag, integer_tag);
    if (!index) return std::unexpected(index.error());
    const char* member_name = *index == 1 ? "chat_id" : "id";
    auto m = j.find(member_name);
    return build(*index, m == j.end() ? nullptr : &*m);
  }
  if (j.is_array()) {
    if (j.empty()) return std::unexpected("invalid length 0, expected an origin tag");
    auto index = tag_index(j[0], integer_tag);
    if (!index) return std::unexpected(index.error());
    // Array length is exact: ["app"] and ["job", "x"] pass, while ["app", 1] fails. The object
    // form is looser, since extra fields there are ignored.
    const size_t want = (*index == 0 || *index == 2) ? 1 : 2;
    if (j.size() != want)
      return std::unexpected("invalid length " + std::to_string(j.size()) + " for an origin array");
    return build(*index, want == 2 ? &j[1] : nullptr);
  }
  return std::unexpected("invalid type for an origin: expected an object");
}

std::expected<Origin, std::string> Origin::from_json(const OrderedJson& j, bool integer_tag) {
  return from_json(Json(j), integer_tag);
}

bool operator==(const Origin& a, const Origin& b) {
  // The indexes must agree before the visit, because std::get throws when b holds another
  // alternative.
  if (a.value.index() != b.value.index()) return false;
  return std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        const auto& y = std::get<T>(b.value);
        if constexpr (std::is_same_v<T, Origin::Telegram>) return x.chat_id == y.chat_id;
        else if constexpr (std::is_same_v<T, Origin::Job> || std::is_same_v<T, Origin::ApprovalResume>) return x.id == y.id;
        else return true;
      },
      a.value);
}

OrderedJson RunStop::to_json() const {
  // Indexed by the variant position, so the order has to follow RunStop's alternatives.
  static constexpr std::string_view kinds[] = {"completed", "cancelled", "max_iterations", "error"};
  OrderedJson j = OrderedJson::object();
  j["kind"] = std::string(kinds[value.index()]);
  if (auto* e = std::get_if<Error>(&value)) j["message"] = e->message;
  return j;
}

}  // namespace korvelith_agent::run
