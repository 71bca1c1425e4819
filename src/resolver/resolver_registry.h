// The ordered registry of resolvers, each bound to a pattern of page
// addresses. Filled once at start-up, read-only while requests are served.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "resolver/rendition.h"

namespace lumeway {

// Page address in, renditions and a title out, or a failure.
using ResolverFunction = ResolvedVideo (*)(const std::string& page_url);

struct ResolverEntry {
  std::string name;  // a label; nothing reads it
  std::shared_ptr<const re2::RE2> pattern;
  ResolverFunction function;
};

class ResolverRegistry {
 public:
  // The registration step for one name and pattern. ("register" is a C++
  // keyword, so the step is called like a function.)
  class Register {
   public:
    Register(ResolverRegistry& registry, std::string name, std::string pattern)
        : registry_(registry), name_(std::move(name)), pattern_(std::move(pattern)) {}
    // Compiles the pattern (std::invalid_argument when it does not compile),
    // appends the entry and hands `function` back unchanged.
    ResolverFunction operator()(ResolverFunction function) const;

   private:
    ResolverRegistry& registry_;
    std::string name_;
    std::string pattern_;
  };

  Register resolver(std::string name, std::string pattern) {
    return Register(*this, std::move(name), std::move(pattern));
  }

  // The first entry whose pattern is found anywhere in `page_url`, or null.
  const ResolverEntry* find(const std::string& page_url) const;

  // Calls the first matching entry's function; CodedError "this site is not
  // supported yet" ("unsupported_site") when none matches.
  ResolvedVideo resolve(const std::string& page_url) const;

  const std::vector<ResolverEntry>& entries() const { return entries_; }

 private:
  std::vector<ResolverEntry> entries_;
};

// The site resolvers, filled by register_resolvers() on first use (never at
// start-up) and never changed after.
const ResolverRegistry& site_resolvers();

// Registration into the host's registry; only during register_resolvers().
ResolverRegistry::Register resolver(std::string name, std::string pattern);

}  // namespace lumeway
