/*
 * Binds page address patterns to resolver functions and sends each address to the first one that
 * matches. SiteResolvers fills its registry on first use, and lookups afterwards only read it.
 */
#include "resolver/resolver_registry.h"

#include <mutex>
#include <stdexcept>

#include "base/coded_error.h"
#include "resolver/resolvers.h"
#include "resolver/x_resolver.h"

namespace lumeway {

ResolverFunction ResolverRegistry::Register::operator()(ResolverFunction function) const {
  RE2::Options options;
  options.set_log_errors(false);
  auto compiled = std::make_shared<const re2::RE2>(pattern_, options);
  // Checked before the append, so a bad pattern leaves the registry unchanged.
  if (!compiled->ok()) {
    throw std::invalid_argument("bad resolver pattern for " + name_ + ": " + compiled->error());
  }
  registry_.entries_.push_back(ResolverEntry{name_, std::move(compiled), function});
  return function;
}

// Registration order decides between overlapping patterns. The pointer leads into entries_, so a
// later registration may invalidate it.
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

void register_resolvers(ResolverRegistry& registry) {
  registry.resolver("x", X_POST_PATTERN)(resolve_x_video);
}

const ResolverRegistry& SiteResolvers::registry() const {
  // Concurrent first callers wait here until the registry is filled; if filling throws, the next
  // call tries again.
  std::call_once(filled_, [this] { register_resolvers(registry_); });
  return registry_;
}

}  // namespace lumeway
