/*
 * Collects the records of many datagrams and joins them into Cast devices only when asked, because
 * a device's PTR, SRV, TXT and A records may arrive in different datagrams and in any order. A PTR
 * record names an instance, the instance name leads to SRV and TXT, and the SRV target leads to an
 * address. The datagram's source is remembered as a fallback address.
 */
#include "devices/mdns_answers.h"

#include <algorithm>
#include <set>
#include <string_view>

#include "util/ascii.h"

namespace lumeway {
namespace {

// Only the first record with this type and owner counts. The pointer refers into the vector, so it
// is valid only while that vector is unchanged.
template <typename Value>
const Value* first_value(const std::vector<DnsRecord>& records, std::uint16_t type,
                         const std::string& owner) {
  for (const auto& record : records) {
    if (record.type == type && record.name == owner) return std::get_if<Value>(&record.value);
  }
  return nullptr;
}

std::string txt_value(const DnsTxt& txt, const std::string& key) {
  auto it = txt.find(key);
  return it == txt.end() ? std::string() : it->second;
}

}  // namespace

bool MdnsAnswers::add_datagram(std::span<const std::uint8_t> datagram, const std::string& sender) {
  std::vector<DnsRecord> entries;
  try {
    entries = dns_records(datagram);
  } catch (const DnsFormatError&) {
    return false;
  }
  // Checked before anything is stored, so no datagram is half taken. With 9990 records held, one
  // of 10 fits and one of 11 is refused.
  if (records_.size() + entries.size() > MAX_SEARCH_RECORDS) return false;
  for (auto& entry : entries) {
    if (const auto* ptr = std::get_if<DnsPtr>(&entry.value); ptr && !ptr->target.empty()) {
      senders_[ptr->target] = sender;
    }
    records_.push_back(std::move(entry));
  }
  return true;
}

std::vector<CastRecord> MdnsAnswers::cast_records() const {
  // The vector keeps the order of first mention while the set filters repeats, which are normal as
  // the query is resent.
  std::vector<std::string> instances;
  std::set<std::string> seen;
  std::map<std::string, std::string> addr_of;
  for (const auto& record : records_) {
    if (const auto* ptr = std::get_if<DnsPtr>(&record.value)) {
      // Real responders write the service name in any letter case.
      if (equals_ignoring_ascii_case(record.name, CAST_SERVICE) &&
          seen.insert(ptr->target).second) {
        instances.push_back(ptr->target);
      }
    } else if (const auto* a = std::get_if<DnsA>(&record.value)) {
      addr_of[record.name] = a->address;  // the last one wins
    }
  }

  std::vector<CastRecord> found;
  for (const auto& instance : instances) {
    const auto* srv = first_value<DnsSrv>(records_, DNS_TYPE_SRV, instance);
    const auto* txt_found = first_value<DnsTxt>(records_, DNS_TYPE_TXT, instance);
    const DnsTxt txt = txt_found ? *txt_found : DnsTxt{};

    std::string ip;
    // The address the device announced wins over the datagram's source. Non-empty PTR targets have
    // a sender recorded, so only an empty instance name can be skipped here.
    if (srv && addr_of.contains(srv->target)) {
      ip = addr_of.at(srv->target);
    } else if (senders_.contains(instance)) {
      ip = senders_.at(instance);
    } else {
      continue;
    }
    std::uint16_t port = srv ? srv->port : CAST_DEFAULT_PORT;

    std::string name = txt_value(txt, "fn");
    // Without a friendly name the instance's own label serves: "Den._googlecast._tcp.local" gives
    // "Den". If the marker is absent, the whole name is kept.
    if (name.empty()) name = instance.substr(0, instance.find("._googlecast"));

    found.push_back(CastRecord{"cast://" + ip + ":" + std::to_string(port), std::move(name), ip,
                               txt_value(txt, "md"), cast_has_video(txt)});
  }
  return found;
}

std::optional<bool> cast_has_video(const DnsTxt& txt) {
  auto it = txt.find("ca");
  if (it == txt.end()) return std::nullopt;
  std::string_view text = trim_ascii_space(it->second);
  // One sign at most is removed, so "+5" reads as odd and gives true, while "+-5", "+" and "" give
  // nullopt.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // Parity from the last digit: any length of number works, sign or not.
  return (text.back() - '0') % 2 == 1;
}

}  // namespace lumeway
