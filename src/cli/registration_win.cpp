// Windows: the manifest beside lumeway-host.exe, and one per-user registry
// key per browser whose default value is the manifest's full path. Browsers
// read HKCU before HKLM and both registry views; the keys are written to the
// 64-bit view, which is also where a 32-bit build of this program would put
// them.
#include <windows.h>

#include <optional>
#include <system_error>

#include "cli/registration.h"
#include "util/file_io.h"

namespace lumeway::client {
namespace {

namespace fs = std::filesystem;

struct BrowserKey {
  const char* browser;
  const wchar_t* key;  // under HKEY_CURRENT_USER
  // How many of the key's parents (nearest first) install may have made and
  // uninstall removes when they are left empty: those below "Software", and
  // below "Software\Microsoft" for Edge.
  int parents;
};

const BrowserKey KEYS[] = {
    {"Google Chrome", L"Software\\Google\\Chrome\\NativeMessagingHosts\\com.lumeway.host", 3},
    {"Chromium", L"Software\\Chromium\\NativeMessagingHosts\\com.lumeway.host", 2},
    {"Microsoft Edge", L"Software\\Microsoft\\Edge\\NativeMessagingHosts\\com.lumeway.host", 2},
    {"Brave", L"Software\\BraveSoftware\\Brave-Browser\\NativeMessagingHosts\\com.lumeway.host", 3},
};

// Each key's value is a path: at most the system's longest path.
constexpr DWORD MAX_VALUE_CHARS = 32768;

class RegKey {
 public:
  RegKey() = default;
  ~RegKey() {
    if (key_) ::RegCloseKey(key_);
  }
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

std::string narrow(const std::wstring& wide) { return utf8_of(fs::path(wide)); }

std::string key_name(const wchar_t* key) { return "HKCU\\" + narrow(key); }

[[noreturn]] void fail(LSTATUS status, const std::string& what) {
  throw RegistrationError(what + ": " + std::system_category().message(static_cast<int>(status)));
}

// The key's default value; nullopt when the key or the value is missing.
std::optional<std::wstring> default_value(const wchar_t* key) {
  RegKey open;
  LSTATUS status =
      ::RegOpenKeyExW(HKEY_CURRENT_USER, key, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, open.out());
  if (status == ERROR_FILE_NOT_FOUND) return std::nullopt;
  if (status != ERROR_SUCCESS) fail(status, "cannot open " + key_name(key));
  std::wstring value(MAX_VALUE_CHARS, L'\0');
  DWORD type = 0;
  DWORD bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  status = ::RegQueryValueExW(open.get(), nullptr, nullptr, &type,
                              reinterpret_cast<BYTE*>(value.data()), &bytes);
  if (status == ERROR_FILE_NOT_FOUND) return std::nullopt;
  if (status == ERROR_MORE_DATA) return std::wstring();  // no path of ours is that long
  if (status != ERROR_SUCCESS) fail(status, "cannot read " + key_name(key));
  if (type != REG_SZ && type != REG_EXPAND_SZ) return std::wstring();
  value.resize(bytes / sizeof(wchar_t));
  while (!value.empty() && value.back() == L'\0') value.pop_back();
  return value;
}

bool same_path(const std::wstring& a, const std::wstring& b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// Removes `key` when it holds neither values nor subkeys.
bool remove_if_empty(const std::wstring& key) {
  DWORD subkeys = 0;
  DWORD values = 0;
  {
    RegKey open;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY,
                        open.out()) != ERROR_SUCCESS ||
        ::RegQueryInfoKeyW(open.get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr,
                           &values, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
      return false;
    }
  }
  return subkeys == 0 && values == 0 &&
         ::RegDeleteKeyExW(HKEY_CURRENT_USER, key.c_str(), KEY_WOW64_64KEY, 0) == ERROR_SUCCESS;
}

}  // namespace

std::vector<std::string> install_registration(const Registration& registration) {
  const fs::path manifest = registration.host_binary.parent_path() / MANIFEST_FILE_NAME;
  std::string text = manifest_text(utf8_of(registration.host_binary), registration.extension_ids);
  try {
    replace_file_atomically(fs::path(manifest).concat(L".tmp"), manifest, text, 0644);
  } catch (const std::system_error& e) {
    throw RegistrationError("cannot write " + utf8_of(manifest) + ": " + e.code().message());
  }
  std::vector<std::string> done = {"wrote " + utf8_of(manifest)};

  const std::wstring value = manifest.wstring();
  const DWORD bytes = static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t));
  for (const auto& [browser, key, parents] : KEYS) {
    RegKey created;
    LSTATUS status =
        ::RegCreateKeyExW(HKEY_CURRENT_USER, key, 0, nullptr, REG_OPTION_NON_VOLATILE,
                          KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, created.out(), nullptr);
    if (status != ERROR_SUCCESS) fail(status, "cannot create " + key_name(key));
    status = ::RegSetValueExW(created.get(), nullptr, 0, REG_SZ,
                              reinterpret_cast<const BYTE*>(value.c_str()), bytes);
    if (status != ERROR_SUCCESS) fail(status, "cannot set " + key_name(key));
    done.push_back("registered " + std::string(NATIVE_HOST_NAME) + " for " + browser + ": " +
                   key_name(key));
  }
  return done;
}

std::vector<std::string> uninstall_registration(const Registration& registration) {
  const fs::path manifest = registration.host_binary.parent_path() / MANIFEST_FILE_NAME;
  std::vector<std::string> done;
  for (const auto& [browser, key, parents] : KEYS) {
    std::optional<std::wstring> value = default_value(key);
    if (!value) continue;
    if (!same_path(*value, manifest.wstring())) {
      done.push_back("left " + key_name(key) + ": it names another manifest, " + narrow(*value));
      continue;
    }
    LSTATUS status = ::RegDeleteKeyExW(HKEY_CURRENT_USER, key, KEY_WOW64_64KEY, 0);
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
      fail(status, "cannot remove " + key_name(key));
    }
    std::wstring parent = key;
    for (int i = 0; i < parents; ++i) {
      parent.resize(parent.rfind(L'\\'));
      if (!remove_if_empty(parent)) break;
    }
    done.push_back("removed " + key_name(key) + " (" + browser + ")");
  }

  std::error_code ec;
  if (fs::exists(manifest, ec)) {
    std::string named = manifest_file_host_path(manifest);
    if (!same_path(path_from_utf8(named).wstring(), registration.host_binary.wstring())) {
      done.push_back("left " + utf8_of(manifest) + ": it registers another host");
    } else if (!fs::remove(manifest, ec) && ec) {
      throw RegistrationError("cannot remove " + utf8_of(manifest) + ": " + ec.message());
    } else {
      done.push_back("removed " + utf8_of(manifest));
    }
  }
  return done;
}

}  // namespace lumeway::client
