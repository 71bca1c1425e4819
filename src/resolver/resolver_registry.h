// The ordered registry of resolvers, each bound to a pattern of page
// addresses. Filled once, read-only while requests are served.
#pragma once

#include <memory>
#include <mutex>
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

// The sites the host knows, filled on first use (never at start-up, which
// keeps compiling their patterns off every start) and never changed after.
// Safe to use from any thread.
class SiteResolvers {
 public:
  const ResolverRegistry& registry() const;

  // Throws CodedError "unsupported_site", "source_error" or "no_video", or a
  // network failure without a code.
  ResolvedVideo resolve(const std::string& page_url) const { return registry().resolve(page_url); }

 private:
  mutable std::once_flag filled_;
  mutable ResolverRegistry registry_;
};

}  // namespace lumeway
