// Reading the configuration file: one JSON object laid over the defaults.
// Member names match exactly first, then without regard to letter case;
// unknown members are ignored, null leaves the value in place, a repeated
// member counts with its last value, and a value of the wrong type fails.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "config/config.h"

namespace korvi::config {
namespace {

std::string platformError(const char* op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::system_category().message(err);
}

// The whole file, or nothing when it does not exist.
Result<std::optional<std::string>> readWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) return std::optional<std::string>();
    return Fail(platformError("open", path, err));
  }
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(platformError("read", path, err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(data));
}

// The name folded for a case-insensitive comparison: ASCII letters upper
// case, and the non-ASCII letters whose simple case folding reaches an ASCII
// letter (long s, Kelvin sign) folded to that letter. Other characters stay
// as they are, so they never match an ASCII name; the dotted and dotless i
// fold only to themselves.
std::string fold(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 'a' + 'A');
      continue;
    }
    std::string_view rest = s.substr(i);
    if (rest.starts_with("\xC5\xBF")) {  // U+017F
      out += 'S', ++i;
    } else if (rest.starts_with("\xE2\x84\xAA")) {  // U+212A
      out += 'K', i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

enum class Kind { kText, kInteger, kTextList };

struct Member {
  const char* name;
  Kind kind;
  std::string Settings::*text = nullptr;
  std::int64_t Settings::*integer = nullptr;
  std::vector<std::string> Settings::*list = nullptr;
};

const Member kMembers[] = {
    {"templateDir", Kind::kText, &Settings::TemplateDir},
    {"serverUrl", Kind::kText, &Settings::ServerURL},
    {"username", Kind::kText, &Settings::Username},
    {"password", Kind::kText, &Settings::Password},
    {"editorPath", Kind::kText, &Settings::EditorPath},
    {"extensions", Kind::kTextList, nullptr, nullptr, &Settings::Extensions},
    {"maxUpload", Kind::kInteger, nullptr, &Settings::MaxUpload},
};

const Member* findMember(const std::string& key) {
  for (const auto& m : kMembers) {
    if (key == m.name) return &m;
  }
  std::string folded = fold(key);
  for (const auto& m : kMembers) {
    if (folded == fold(m.name)) return &m;
  }
  return nullptr;
}

std::string kindOf(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::string:
      return "string";
    case json::Value::value_t::boolean:
      return "boolean";
    case json::Value::value_t::array:
      return "array";
    case json::Value::value_t::object:
      return "object";
    case json::Value::value_t::null:
      return "null";
    default:
      return "number";
  }
}

std::string cannotRead(const std::string& what, const char* as, const std::string& where) {
  return "cannot read " + what + " as " + as + " for " + where;
}

Result<void> store(Settings& s, const Member& m, const json::Value& v, const std::string& literal) {
  if (v.is_null()) return {};
  const std::string where = std::string("member ") + m.name;
  switch (m.kind) {
    case Kind::kText:
      if (!v.is_string()) return Fail(cannotRead(kindOf(v), "text", where));
      s.*m.text = v.get<std::string>();
      return {};
    case Kind::kInteger:
      if (v.is_number_unsigned()) {
        if (v.get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          return Fail(cannotRead("number " + v.dump(), "an integer", where));
        }
        s.*m.integer = static_cast<std::int64_t>(v.get<std::uint64_t>());
        return {};
      }
      if (v.is_number_integer()) {
        s.*m.integer = v.get<std::int64_t>();
        return {};
      }
      if (v.is_number()) return Fail(cannotRead("number " + literal, "an integer", where));
      return Fail(cannotRead(kindOf(v), "an integer", where));
    case Kind::kTextList: {
      if (!v.is_array()) return Fail(cannotRead(kindOf(v), "a list of text", where));
      // Elements are read into the list in place: a null element keeps the
      // entry the list already had at that position (empty past its end).
      std::vector<std::string>& list = s.*m.list;
      list.resize(v.size());
      for (std::size_t i = 0; i < v.size(); ++i) {
        const json::Value& e = v[i];
        if (e.is_null()) continue;
        if (!e.is_string()) {
          return Fail(
              cannotRead(kindOf(e), "text", "element " + std::to_string(i) + " of " + where));
        }
        list[i] = e.get<std::string>();
      }
      return {};
    }
  }
  return {};
}

// Collects the members of the top-level object in the order of the text,
// duplicates included, with the literal text of a fractional number.
class MemberCollector : public nlohmann::detail::json_sax_dom_parser<json::Value> {
  using Base = nlohmann::detail::json_sax_dom_parser<json::Value>;

 public:
  struct Entry {
    std::string key;
    json::Value value;
    std::string literal;  // the number's text when it has a fraction or exponent
  };

  explicit MemberCollector(json::Value& root) : Base(root), root_(root) {}

  bool null() { return Base::null() && done(); }
  bool boolean(bool v) { return Base::boolean(v) && done(); }
  bool number_integer(number_integer_t v) { return Base::number_integer(v) && done(); }
  bool number_unsigned(number_unsigned_t v) { return Base::number_unsigned(v) && done(); }
  bool number_float(number_float_t v, const string_t& s) {
    return Base::number_float(v, s) && done(s);
  }
  bool string(string_t& v) { return Base::string(v) && done(); }
  bool key(string_t& k) {
    if (depth_ == 1) key_ = k;
    return Base::key(k);
  }
  bool start_object(std::size_t n) {
    ++depth_;
    return Base::start_object(n);
  }
  bool start_array(std::size_t n) {
    ++depth_;
    return Base::start_array(n);
  }
  bool end_object() {
    --depth_;
    return Base::end_object() && done();
  }
  bool end_array() {
    --depth_;
    return Base::end_array() && done();
  }

  std::vector<Entry> entries;

 private:
  // A value has ended: at depth 1 it is the value of the current member.
  bool done(const std::string& literal = "") {
    if (depth_ == 1) entries.push_back({key_, root_.at(key_), literal});
    return true;
  }

  json::Value& root_;
  int depth_ = 0;
  std::string key_;
};

// The hexadecimal value of the four digits at `p`, or -1.
long hex4(std::string_view s, std::size_t p) {
  if (p + 4 > s.size()) return -1;
  long v = 0;
  for (std::size_t i = p; i < p + 4; ++i) {
    const char c = s[i];
    const int d = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Valid JSON text with every escape of an unpaired surrogate replaced by
// \ufffd, which is how the string reader takes it.
std::string pairSurrogates(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!inString || c != '\\') {
      if (c == '"') inString = !inString;
      out += c;
      continue;
    }
    const long cp = i + 1 < text.size() && text[i + 1] == 'u' ? hex4(text, i + 2) : -1;
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 8 <= text.size() && text.substr(i + 6, 2) == "\\u") {
      const long low = hex4(text, i + 8);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        out.append(text.substr(i, 12));
        i += 11;
        continue;
      }
    }
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      out += "\\ufffd";
      i += 5;
      continue;
    }
    out.append(text.substr(i, 2));  // any other escape, kept whole (substr stops at the end)
    ++i;
  }
  return out;
}

Result<void> decode(Settings& s, std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return std::unexpected(v.error());
  if (v->is_null()) return {};
  if (!v->is_object()) return Fail("cannot read " + kindOf(*v) + " as the configuration object");
  json::Value root;
  MemberCollector collector(root);
  try {
    const std::string paired = pairSurrogates(text);
    json::Value::sax_parse(paired.begin(), paired.end(), &collector);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  for (const auto& e : collector.entries) {
    const Member* m = findMember(e.key);
    if (m == nullptr) continue;
    if (auto r = store(s, *m, e.value, e.literal); !r) return r;
  }
  return {};
}

}  // namespace

Result<std::shared_ptr<Config>> Config::LoadConfig(const std::string& path) {
  auto cfg = NewConfig();
  const std::string used = path.empty() ? kDefaultFile : path;
  cfg->s_.path = used;
  auto text = readWhole(used);
  if (!text) return std::unexpected(text.error());
  if (!*text) return cfg;
  // Bytes that are not UTF-8 are read as U+FFFD, as a string reader takes them.
  if (auto r = decode(cfg->s_, json::ToValidUtf8(**text)); !r) {
    return Fail("解析配置文件 " + used + " 失败：" + r.error().message);
  }
  cfg->applyDefaults();
  return cfg;
}

}  // namespace korvi::config
