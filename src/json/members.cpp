// Object members in the order of the text, name matching without case, and
// the first value of a text.
#include "json/members.h"

#include <cstddef>
#include <exception>
#include <iterator>
#include <optional>
#include <utility>

#include "json/decode.h"

namespace korvi::json {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A position in the text that tells the reader's progress to `read`: the
// reader takes one byte at a time through it.
struct Cursor {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* at = nullptr;
  const char** read = nullptr;

  reference operator*() const { return *at; }
  Cursor& operator++() {
    *read = ++at;
    return *this;
  }
  Cursor operator++(int) {
    Cursor before = *this;
    ++*this;
    return before;
  }
  bool operator==(const Cursor& other) const { return at == other.at; }
};

// Builds the value of the text and takes each member of the top-level object
// out of it as soon as the member's value has ended.
template <class J>
class Collector : public nlohmann::detail::json_sax_dom_parser<J> {
  using Base = nlohmann::detail::json_sax_dom_parser<J>;

 public:
  using typename Base::number_float_t;
  using typename Base::number_integer_t;
  using typename Base::number_unsigned_t;
  using typename Base::string_t;

  Collector(J& root, const char* begin, const char* const& read)
      : Base(root), root_(root), begin_(begin), read_(read) {}

  bool null() { return Base::null() && Done(); }
  bool boolean(bool v) { return Base::boolean(v) && Done(); }
  bool number_integer(number_integer_t v) {
    if (v == 0 && NegativeZero()) {
      if (depth_ == 1) return Base::number_integer(0) && Done("-0");
      return Base::number_float(-0.0, "-0");
    }
    return Base::number_integer(v) && Done();
  }
  bool number_unsigned(number_unsigned_t v) { return Base::number_unsigned(v) && Done(); }
  bool number_float(number_float_t v, const string_t& s) {
    return Base::number_float(v, s) && Done(s);
  }
  bool string(string_t& v) { return Base::string(v) && Done(); }
  bool key(string_t& k) {
    if (depth_ == 1) key_ = k;
    return Base::key(k);
  }
  bool start_object(std::size_t n) { return ++depth_ <= kMaxDepth && Base::start_object(n); }
  bool start_array(std::size_t n) { return ++depth_ <= kMaxDepth && Base::start_array(n); }
  bool end_object() {
    --depth_;
    return Base::end_object() && Done();
  }
  bool end_array() {
    --depth_;
    return Base::end_array() && Done();
  }

  std::vector<Member<J>> members;

 private:
  // A value has ended: at depth 1 it is the value of the current member.
  bool Done(std::string literal = "") {
    if (depth_ == 1 && root_.is_object()) {
      members.push_back({key_, std::move(root_.at(key_)), std::move(literal)});
    }
    return true;
  }

  // Whether the integer 0 just read was written "-0". The reader has taken
  // the token and, unless the text ended, the one byte after it.
  bool NegativeZero() const {
    const char* end = read_;
    if (end > begin_ && !IsDigit(end[-1])) --end;
    return end - begin_ >= 2 && end[-2] == '-';
  }

  J& root_;
  const char* begin_;
  const char* const& read_;
  std::size_t depth_ = 0;
  std::string key_;
};

template <class J, class Read>
Result<std::vector<Member<J>>> NotAnObject(const Read& v, std::string_view what) {
  if (v.is_null()) return std::vector<Member<J>>{};
  return CannotRead(KindName(v), what, Path());
}

// Index just past the closing quote of the string that opens at `i`, or the
// end of the text when it is unterminated.
std::size_t StringEnd(std::string_view s, std::size_t i) {
  for (std::size_t j = i + 1; j < s.size(); ++j) {
    if (s[j] == '\\') {
      ++j;
    } else if (s[j] == '"') {
      return j + 1;
    }
  }
  return s.size();
}

// Index just past the number that starts at `i` (the longest prefix that the
// number grammar allows; the reader judges what was taken).
std::size_t NumberEnd(std::string_view s, std::size_t i) {
  const std::size_t n = s.size();
  std::size_t j = i;
  if (j < n && s[j] == '-') ++j;
  if (j < n && s[j] == '0') {
    ++j;
  } else {
    while (j < n && IsDigit(s[j])) ++j;
  }
  if (j < n && s[j] == '.') {
    ++j;
    while (j < n && IsDigit(s[j])) ++j;
  }
  if (j < n && (s[j] == 'e' || s[j] == 'E')) {
    ++j;
    if (j < n && (s[j] == '+' || s[j] == '-')) ++j;
    while (j < n && IsDigit(s[j])) ++j;
  }
  return j;
}

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The members as the collector reads them; nothing when it refuses the text.
template <class J>
std::optional<Result<std::vector<Member<J>>>> Collect(std::string_view text,
                                                      std::string_view what) {
  J root;
  const char* read = text.data();
  Collector<J> collector(root, text.data(), read);
  const char* const end = text.data() + text.size();
  bool ok = false;
  try {
    ok = J::sax_parse(Cursor{text.data(), &read}, Cursor{end, &read}, &collector);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) return std::nullopt;
  if (!root.is_object()) return NotAnObject<J>(root, what);
  return std::move(collector.members);
}

}  // namespace

template <class J>
Result<std::vector<Member<J>>> ObjectMembers(std::string_view text, std::string_view what) {
  // Parse refuses a byte-order mark that the library's reader would skip.
  if (!text.starts_with("\xEF\xBB\xBF")) {
    if (auto read = Collect<J>(text, what)) return std::move(*read);
  }
  // Parse's message for what the collector refused, or, when Parse accepts
  // it (escapes of lone surrogates), the text as Parse reads it.
  if (auto v = Parse(text); !v) return std::unexpected(v.error());
  std::string repaired;
  const std::string_view readable =
      RepairLoneSurrogates(text, repaired) ? std::string_view(repaired) : text;
  if (auto read = Collect<J>(readable, what)) return std::move(*read);
  return Fail("cannot read the text");  // not reached: Parse has accepted it
}

template <class J>
std::vector<Member<J>> MembersOf(const J& object) {
  std::vector<Member<J>> out;
  for (const auto& [name, value] : object.items()) out.push_back({name, value});
  return out;
}

bool NameMatches(std::string_view key, std::string_view name) {
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  std::size_t i = 0;
  for (const char want : name) {
    const char w = lower(want);
    if (i < key.size() && lower(key[i]) == w) {
      ++i;
    } else if (w == 's' && key.substr(i).starts_with("\xC5\xBF")) {  // U+017F
      i += 2;
    } else if (w == 'k' && key.substr(i).starts_with("\xE2\x84\xAA")) {  // U+212A
      i += 3;
    } else {
      return false;
    }
  }
  return i == key.size();
}

template <class J>
Result<void> ReadFields(std::vector<Member<J>>& members, std::initializer_list<Field<J>> fields) {
  for (Member<J>& m : members) {
    for (const Field<J>& f : fields) {
      if (!NameMatches(m.name, f.name)) continue;
      if (auto r = f.read(m); !r) return r;
      break;
    }
  }
  return {};
}

std::string_view FirstValueText(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() &&
         (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) {
    ++i;
  }
  text.remove_prefix(i);
  if (text.empty()) return text;
  const char c = text[0];
  std::size_t end = 1;
  if (c == '{' || c == '[') {
    std::size_t depth = 0;
    end = text.size();
    for (std::size_t j = 0; j < text.size(); ++j) {
      const char ch = text[j];
      if (ch == '"') {
        j = StringEnd(text, j) - 1;
      } else if (ch == '{' || ch == '[') {
        ++depth;
      } else if ((ch == '}' || ch == ']') && --depth == 0) {
        end = j + 1;
        break;
      }
    }
  } else if (c == '"') {
    end = StringEnd(text, 0);
  } else if (c == '-' || IsDigit(c)) {
    end = NumberEnd(text, 0);
  } else if (IsLetter(c)) {
    end = 0;
    for (std::string_view lit : {"true", "false", "null"}) {
      if (text.starts_with(lit)) end = lit.size();
    }
    if (end == 0) {
      while (end < text.size() && IsLetter(text[end])) ++end;
    }
  }
  return text.substr(0, end);
}

template Result<std::vector<Member<Value>>> ObjectMembers(std::string_view, std::string_view);
template Result<std::vector<Member<Ordered>>> ObjectMembers(std::string_view, std::string_view);
template std::vector<Member<Value>> MembersOf(const Value&);
template std::vector<Member<Ordered>> MembersOf(const Ordered&);
template Result<void> ReadFields(std::vector<Member<Value>>&, std::initializer_list<Field<Value>>);
template Result<void> ReadFields(std::vector<Member<Ordered>>&,
                                 std::initializer_list<Field<Ordered>>);

}  // namespace korvi::json
