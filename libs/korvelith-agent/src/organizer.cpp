#include "korvelith_agent/organizer.hpp"

namespace korvelith_agent::organizer {

namespace {

constexpr std::string_view kFollowUpKinds[] = {"reply", "deadline", "return", "event", "task"};

korvelith_core::json::OrderedJson watch_json(const Watch& watch) {
  struct Write {
    korvelith_core::json::OrderedJson operator()(const Watch::Commitment&) const { return {{"kind", "commitment"}}; }
    korvelith_core::json::OrderedJson operator()(const Watch::FollowUp& f) const {
      return {{"kind", "follow_up"}, {"follow_up", kFollowUpKinds[static_cast<size_t>(f.kind)]}};
    }
    korvelith_core::json::OrderedJson operator()(const Watch::Flight&) const { return {{"kind", "flight"}}; }
    korvelith_core::json::OrderedJson operator()(const Watch::Package&) const { return {{"kind", "package"}}; }
    korvelith_core::json::OrderedJson operator()(const Watch::Order& o) const {
      return {{"kind", "order"}, {"merchant", o.merchant}};
    }
  };
  return std::visit(Write{}, watch.value);
}

}  // namespace

korvelith_core::json::OrderedJson to_json(const Item& item) {
  korvelith_core::json::OrderedJson j;
  j["id"] = item.id;
  j["title"] = item.title;
  j["notes"] = item.notes;
  j["source"] = item.source;
  if (item.due_at) j["due_at"] = item.due_at->rfc3339();
  j["watch"] = watch_json(item.watch);
  j["created_at"] = item.created_at.rfc3339();
  j["done"] = item.done;
  j["status"] = item.status;
  j["proposed"] = item.proposed;
  return j;
}

}  // namespace korvelith_agent::organizer
