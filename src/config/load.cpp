// Reading the configuration file: one JSON object laid over the defaults.
// Member names match exactly first, then without regard to letter case;
// unknown members are ignored, null leaves the value in place, a repeated
// member counts with its last value, and a value of the wrong type fails.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "json/decode.h"
#include "json/members.h"
#include "platform/error.h"
#include "platform/files.h"

namespace korvi::config {
namespace {

// The whole file, or nothing when it does not exist.
Result<std::optional<std::string>> ReadWhole(const std::string& path) {
  platform::File file;
  if (int err = platform::OpenForReading(path, file, false); err != 0) {
    if (err == platform::kNotFound) return std::optional<std::string>();
    return std::unexpected(platform::SysError("open", path, err));
  }
  std::string data;
  char buf[65536];
  for (;;) {
    std::size_t n = 0;
    if (int err = platform::Read(file, buf, sizeof buf, n); err != 0)
      return std::unexpected(platform::SysError("read", path, err));
    if (n == 0) break;
    data.append(buf, n);
  }
  return std::optional<std::string>(std::move(data));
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

// Names match exactly or without regard to letter case; no two members have
// names that differ in case alone.
const Member* FindMember(const std::string& key) {
  for (const auto& m : kMembers) {
    if (json::NameMatches(key, m.name)) return &m;
  }
  return nullptr;
}

// The file's words: strings are "text", a number that is no integer is
// named as the file wrote it, a list element by its index.
constexpr json::Reader<json::Value> kFile(json::Words<json::Value>{
    .string = "text",
    .list = "a list of text",
    .number = json::NumberWords::kLiteral,
    .element = json::Words<json::Value>::ElementPlace::kIndexed,
});

// Elements of a list are read into the list in place: a null element keeps
// the entry the list already had at that position (empty past its end).
Result<void> Store(Settings& s, const Member& m, json::Value& v, const std::string& literal) {
  const json::Path where = json::Path().Member(m.name);
  switch (m.kind) {
    case Kind::kText:
      return kFile.String(v, s.*m.text, where);
    case Kind::kInteger:
      return kFile.Int64(v, s.*m.integer, where, literal);
    case Kind::kTextList:
      return kFile.Strings(v, s.*m.list, where);
  }
  return {};
}

Result<void> Decode(Settings& s, std::string_view text) {
  auto members = json::ObjectMembers<json::Value>(text, "the configuration object");
  if (!members) return std::unexpected(members.error());
  for (auto& e : *members) {
    const Member* m = FindMember(e.name);
    if (m == nullptr) continue;
    if (auto r = Store(s, *m, e.value, e.literal); !r) return r;
  }
  return {};
}

}  // namespace

Result<std::shared_ptr<Config>> Config::LoadConfig(const std::string& path) {
  auto cfg = NewConfig();
  const std::string used = path.empty() ? kDefaultFile : path;
  cfg->s_.path = used;
  auto text = ReadWhole(used);
  if (!text) return std::unexpected(text.error());
  if (!*text) return cfg;
  // Bytes that are not UTF-8 are read as U+FFFD, as a string reader takes them.
  if (auto r = Decode(cfg->s_, json::ToValidUtf8(**text)); !r) {
    return Fail("解析配置文件 " + used + " 失败：" + r.error().message);
  }
  cfg->ApplyDefaults();
  return cfg;
}

}  // namespace korvi::config
