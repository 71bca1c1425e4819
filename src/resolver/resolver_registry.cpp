#include "resolver/resolver_registry.h"

#include <mutex>
#include <stdexcept>

#include "base/coded_error.h"
#include "resolver/resolvers.h"
#include "resolver/x_resolver.h"

namespace lumeway {
namespace {

ResolverRegistry& host_registry() {
  static ResolverRegistry registry;
  return registry;
}

}  // namespace

ResolverFunction ResolverRegistry::Register::operator()(ResolverFunction function) const {
  RE2::Options options;
  options.set_log_errors(false);
  auto compiled = std::make_shared<const re2::RE2>(pattern_, options);
  if (!compiled->ok()) {
    throw std::invalid_argument("bad resolver pattern for " + name_ + ": " + compiled->error());
  }
  registry_.entries_.push_back(ResolverEntry{name_, std::move(compiled), function});
  return function;
}

const ResolverEntry* ResolverRegistry::find(const std::string& page_url) const {
  for (const ResolverEntry& entry : entries_) {
    if (RE2::PartialMatch(page_url, *entry.pattern)) return &entry;
  }
  return nullptr;
}

ResolvedVideo ResolverRegistry::resolve(const std::string& page_url) const {
  const ResolverEntry* entry = find(page_url);
  if (!entry) throw CodedError("this site is not supported yet", ErrorCode::unsupported_site);
  return entry->function(page_url);
}

ResolverRegistry::Register resolver(std::string name, std::string pattern) {
  return host_registry().resolver(std::move(name), std::move(pattern));
}

void register_resolvers() {
  static std::once_flag once;
  std::call_once(once, [] { resolver("x", X_POST_PATTERN)(resolve_x_video); });
}

const ResolverRegistry& site_resolvers() {
  register_resolvers();
  return host_registry();
}

ResolvedVideo resolve_video(const std::string& page_url) {
  return site_resolvers().resolve(page_url);
}

}  // namespace lumeway
