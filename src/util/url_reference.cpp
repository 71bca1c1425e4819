#include "util/url_reference.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <vector>

#include "util/ascii.h"
#include "util/url_parts.h"

namespace lumeway {
namespace {

// An address's path, query and fragment: the query and fragment keep their
// "?" and "#", and are absent when the address has none.
struct PathParts {
  std::string_view path;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
};

PathParts split_path(std::string_view rest) {
  PathParts parts;
  std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    parts.fragment = rest.substr(hash);
    rest = rest.substr(0, hash);
  }
  std::size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    parts.query = rest.substr(question);
    rest = rest.substr(0, question);
  }
  parts.path = rest;
  return parts;
}

// RFC 3986 5.2.4: "." and ".." segments taken out, by a loop over the
// segments (no recursion, whatever the depth).
std::string remove_dot_segments(std::string_view path) {
  std::vector<std::string_view> out;
  bool absolute = path.starts_with('/');
  if (absolute) path.remove_prefix(1);
  while (true) {
    std::size_t slash = path.find('/');
    std::string_view segment = path.substr(0, slash);
    bool last = slash == std::string_view::npos;
    if (segment == "." || segment == "..") {
      if (segment == ".." && !out.empty()) out.pop_back();
      if (last) out.emplace_back();  // "a/." and "a/b/.." name the folder "a/"
    } else {
      out.push_back(segment);
    }
    if (last) break;
    path.remove_prefix(slash + 1);
  }
  std::string result = absolute ? "/" : "";
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i > 0) result += '/';
    result += out[i];
  }
  return result;
}

// RFC 3986 5.2.3: a relative path counts from the base's last "/".
std::string merge_paths(bool base_has_authority, std::string_view base_path,
                        std::string_view reference_path) {
  // Built by appending: GCC 12 at -O3 warns wrongly (-Wrestrict) on
  // `"literal" + std::string&&`.
  std::string merged;
  if (base_has_authority && base_path.empty()) {
    merged = "/";
  } else {
    std::size_t slash = base_path.rfind('/');
    if (slash != std::string_view::npos) merged = base_path.substr(0, slash + 1);
  }
  merged += reference_path;
  return merged;
}

// Bytes outside ASCII escaped, and spaces, as "+" in a query (as libcurl
// writes them) and "%20" elsewhere; everything else kept as written
// (escapes stay escapes).
void append_escaped(std::string& out, std::string_view text, bool query = false) {
  static const char* digits = "0123456789abcdef";
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte == ' ' && query) {
      out += '+';
    } else if (byte == ' ' || byte >= 0x80) {
      out += '%';
      out += digits[byte >> 4];
      out += digits[byte & 0x0f];
    } else {
      out += c;
    }
  }
}

// Control characters are refused rather than escaped: no address from a
// well-formed description holds one.
bool has_control_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(), is_ascii_control);
}

// The host as an HTTP client can take it: a name or IPv4 address without
// the characters that end or change the meaning of an authority, or an
// IPv6 address in brackets with an optional zone ("%25eth0").
bool is_usable_host(std::string_view host, bool bracketed) {
  if (host.empty()) return false;
  if (bracketed) {
    std::string_view address = host.substr(0, host.find('%'));
    if (address.find(':') == std::string_view::npos) return false;
    if (address.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) {
      return false;
    }
    return address.size() == host.size() || host.size() > address.size() + 1;
  }
  return host.find_first_of(" /:#?!@{}[]\\$'\"^`*<>=;,+&()%") == std::string_view::npos;
}

// Whether the host of `parts`, split from `url`, was written in brackets.
bool host_in_brackets(const UrlParts& parts, std::string_view url) {
  auto at = static_cast<std::size_t>(parts.host.data() - url.data());
  return parts.has_authority && at > 0 && at <= url.size() && url[at - 1] == '[';
}

}  // namespace

std::string url_host(std::string_view url) {
  std::optional<UrlParts> parts = split_url(url);
  if (!parts || !parts->has_authority) return "";
  return host_in_lower_case(parts->host);
}

std::string resolve_url_reference(const std::string& base, const std::string& reference) {
  if (base.find('\0') != std::string::npos || reference.find('\0') != std::string::npos) {
    throw std::runtime_error("address holds a NUL character");
  }
  std::optional<UrlParts> b = split_url(base);
  if (!b || b->scheme.empty() || !is_usable_host(b->host, host_in_brackets(*b, base)) ||
      b->user_info.find('@') != std::string_view::npos || has_control_character(base)) {
    throw std::runtime_error("cannot read address " + base);
  }
  std::optional<UrlParts> r = split_url(reference);
  if (!r || has_control_character(reference)) {
    throw std::runtime_error("cannot resolve address " + reference);
  }
  PathParts base_path = split_path(b->path);
  PathParts ref_path = split_path(r->path);

  // RFC 3986 5.2.2: the target takes each part from the reference where it
  // has one, else from the base.
  bool from_base = r->scheme.empty() && !r->has_authority;
  const UrlParts& authority = from_base ? *b : *r;
  bool bracketed = host_in_brackets(authority, from_base ? base : reference);
  std::string_view scheme = r->scheme.empty() ? b->scheme : r->scheme;
  std::string path;
  std::optional<std::string_view> query = ref_path.query;
  if (!r->scheme.empty() || r->has_authority) {
    path = remove_dot_segments(ref_path.path);
  } else if (ref_path.path.empty()) {
    path = std::string(base_path.path);
    if (!query) query = base_path.query;
  } else if (ref_path.path.starts_with('/')) {
    path = remove_dot_segments(ref_path.path);
  } else {
    path = remove_dot_segments(merge_paths(true, base_path.path, ref_path.path));
  }
  if (!authority.has_authority || !is_usable_host(authority.host, bracketed) ||
      authority.user_info.find('@') != std::string_view::npos) {
    throw std::runtime_error("cannot resolve address " + reference + ": no usable host");
  }

  std::string out = ascii_lower(scheme) + "://";
  if (!authority.user_info.empty()) {
    append_escaped(out, authority.user_info);
    out += '@';
  }
  // Names outside ASCII stay as written, for the client to look up.
  if (bracketed) out += '[';
  out += authority.host;
  if (bracketed) out += ']';
  if (authority.port) {
    out += ':';
    out += std::to_string(*authority.port);
  }
  append_escaped(out, path.empty() ? "/" : path);
  // An empty query or fragment is no query or fragment.
  if (query && query->size() > 1) append_escaped(out, *query, true);
  if (ref_path.fragment && ref_path.fragment->size() > 1) append_escaped(out, *ref_path.fragment);
  return out;
}

}  // namespace lumeway
