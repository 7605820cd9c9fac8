/*
 * Joins two lists of events so that a meeting present in both shows once. Events match on iCal uid
 * plus start time, which keeps the occurrences of a repeating meeting apart.
 */
#include "korvelith_agent/calendar/view.hpp"

#include <boost/container_hash/hash.hpp>

#include <unordered_map>

namespace korvelith_agent::calendar_view {

std::optional<Key> key(const tools::google::calendar::Event& event, const clock::Zone& zone) {
  if (!event.ical_uid || event.ical_uid->empty()) return std::nullopt;
  auto span = event.span(zone);
  if (!span) return std::nullopt;
  // Floored, so that an instant before 1970 keeps the millisecond it falls in.
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(span->first).time_since_epoch().count();
  return Key{*event.ical_uid, ms};
}

std::vector<Sourced> merge(std::vector<Sourced> first, std::vector<Sourced> second, const clock::Zone& zone) {
  std::unordered_map<Key, std::size_t, boost::hash<Key>> index;
  index.reserve(first.size());
  for (std::size_t i = 0; i < first.size(); ++i) {
    // An event without a key is never matched and stays as it is. When two in the first list share
    // a key, the later one takes the match.
    if (auto k = key(first[i].event, zone)) index.insert_or_assign(std::move(*k), i);
  }
  std::vector<Sourced> out = std::move(first);
  out.reserve(out.size() + second.size());
  for (auto& s : second) {
    auto k = key(s.event, zone);
    auto hit = k ? index.find(*k) : index.end();
    if (hit == index.end()) {
      out.push_back(std::move(s));
      continue;
    }
    // The first list's event wins and only takes over links it lacks.
    auto& kept = out[hit->second].event;
    if (!kept.hangout_link) kept.hangout_link = std::move(s.event.hangout_link);
    if (!kept.html_link) kept.html_link = std::move(s.event.html_link);
  }
  return out;
}

}  // namespace korvelith_agent::calendar_view
