// Expression parsing: literals, variables, member and index access, calls,
// unary and binary operators, the ternary operator and "|" filters, which
// bind loosest: `a + b | upper` filters the sum.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

#include "base/number.h"
#include "render/parse.h"

namespace korvi::dev::tpl {
namespace {

// `text` holds the name for identifiers, the operator for punctuation, the source digits for
// numbers and the decoded content for strings. `number` is set only for numbers. A token read at
// the end of input is kEnd.
struct Token {
  enum class Kind { kEnd, kIdent, kNumber, kString, kPunct } kind = Kind::kEnd;
  std::string text;
  json number;
};

// Bytes at or above 0x80 count as identifier characters, so a name written in UTF-8 lexes as one
// identifier.
bool IdentStart(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}
bool IdentChar(char c) { return IdentStart(c) || std::isdigit(static_cast<unsigned char>(c)); }

// Scans the view given to it, which must outlive the lexer.
class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  // Reads the next token; false with `error` set on a bad character or string.
  bool Next(Token& t, std::string& error) {
    while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    // The token is reset here, so reaching the end of input yields kEnd with empty text.
    t = Token{};
    if (pos_ >= s_.size()) return true;
    char c = s_[pos_];
    if (IdentStart(c)) {
      size_t b = pos_;
      while (pos_ < s_.size() && IdentChar(s_[pos_])) ++pos_;
      t.kind = Token::Kind::kIdent;
      t.text = std::string(s_.substr(b, pos_ - b));
      return true;
    }
    // A number must start with a digit. A leading "-" lexes as punctuation and becomes a unary
    // operator.
    if (std::isdigit(static_cast<unsigned char>(c))) return Number(t, error);
    if (c == '"' || c == '\'' || c == '`') return String(t, error);
    // Two-character operators are tried first so that "<=" is not read as "<" then "=". A lone "="
    // or "&" falls through to the error below.
    static const char* const kTwo[] = {"||", "&&", "==", "!=", "<=", ">="};
    for (const char* op : kTwo) {
      if (s_.substr(pos_, 2) == op) {
        t.kind = Token::Kind::kPunct;
        t.text = op;
        pos_ += 2;
        return true;
      }
    }
    if (std::string_view(".[](),|!<>+-*/%?:").find(c) != std::string_view::npos) {
      t.kind = Token::Kind::kPunct;
      t.text = std::string(1, c);
      ++pos_;
      return true;
    }
    error = std::string("unexpected character '") + c + "'";
    return false;
  }

 private:
  bool Number(Token& t, std::string& error) {
    size_t b = pos_;
    while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    // A "." counts as part of the number only when a digit follows it. There is no exponent, so
    // "1e5" lexes as 1 followed by the identifier "e5", and Parse then rejects it as unexpected.
    bool frac = pos_ + 1 < s_.size() && s_[pos_] == '.' &&
                std::isdigit(static_cast<unsigned char>(s_[pos_ + 1]));
    if (frac) {
      ++pos_;
      while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    }
    std::string_view text = s_.substr(b, pos_ - b);
    t.kind = Token::Kind::kNumber;
    t.text = std::string(text);
    int64_t i = 0;
    if (!frac) {
      // Whole numbers that fit in int64 are stored as integers. One that overflows fails
      // from_chars and is passed on to ParseDouble.
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
      if (ec == std::errc() && p == text.data() + text.size()) {
        t.number = i;
        return true;
      }
    }
    const std::optional<double> d = ParseDouble(text);
    if (!d) {
      error = "bad number " + t.text;
      return false;
    }
    t.number = *d;
    return true;
  }

  bool String(Token& t, std::string& error) {
    char q = s_[pos_++];
    std::string out;
    while (pos_ < s_.size() && s_[pos_] != q) {
      char c = s_[pos_++];
      if (c == '\\' && pos_ < s_.size()) {
        char e = s_[pos_++];
        switch (e) {
          case 'n':
            out += '\n';
            break;
          case 't':
            out += '\t';
            break;
          case 'r':
            out += '\r';
            break;
          default:
            out += e;
        }
      } else {
        out += c;
      }
    }
    // The loop stopped because the input ended, not because it found the closing quote.
    if (pos_ >= s_.size()) {
      error = "unterminated string";
      return false;
    }
    ++pos_;
    t.kind = Token::Kind::kString;
    t.text = std::move(out);
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

ExprPtr Make(Expr::Kind kind, std::string name = {}) {
  auto e = std::make_unique<Expr>();
  e->kind = kind;
  e->name = std::move(name);
  return e;
}

// A higher number binds tighter. Zero marks a token that is not a binary operator, such as "?",
// ")" or "|", and ends Binary's loop.
int Precedence(const std::string& op) {
  if (op == "||") return 1;
  if (op == "&&") return 2;
  if (op == "==" || op == "!=") return 3;
  if (op == "<" || op == "<=" || op == ">" || op == ">=") return 4;
  if (op == "+" || op == "-") return 5;
  if (op == "*" || op == "/" || op == "%") return 6;
  return 0;
}

// A recursive-descent parser. Only the first error is kept, and once an error is set every later
// Advance fails, so each rule unwinds by returning null.
class Parser {
 public:
  Parser(std::string_view text, int max_depth) : lex_(text), maxDepth_(max_depth) {}

  ExprPtr Parse(std::string& error) {
    if (!Advance()) {
      error = error_;
      return nullptr;
    }
    // Tokens left after a full pipeline are an error; for example, "a b" fails with unexpected
    // "b".
    ExprPtr e = Pipeline();
    if (e && tok_.kind != Token::Kind::kEnd) Fail("unexpected \"" + tok_.text + "\"");
    if (!error_.empty()) {
      error = error_;
      return nullptr;
    }
    return e;
  }

 private:
  bool Advance() {
    if (!error_.empty()) return false;
    return lex_.Next(tok_, error_);
  }
  ExprPtr Fail(std::string msg) {
    if (error_.empty()) error_ = std::move(msg);
    return nullptr;
  }
  // Records the height of a node whose children are in place; a chain of
  // operators may not build a tree deeper than the evaluator will recurse.
  ExprPtr Seal(ExprPtr e) {
    for (const auto& a : e->args) e->height = std::max(e->height, a->height + 1);
    // Only Pipeline and Unary count recursion, so a left-grouped chain needs this check instead.
    // With maxDepth 64, "a+a+…" with 257 "+" signs gives a tree higher than 256 and fails.
    if (e->height > 4 * maxDepth_) return Fail("expression nested too deeply");
    return e;
  }
  bool IsPunct(const char* p) const { return tok_.kind == Token::Kind::kPunct && tok_.text == p; }
  bool Expect(const char* p) {
    if (!IsPunct(p)) {
      Fail(std::string("expected \"") + p + "\"" +
           (tok_.kind == Token::Kind::kEnd ? " at end" : " before \"" + tok_.text + "\""));
      return false;
    }
    return Advance();
  }

  // Guards recursion: every nested sub-expression passes through here.
  struct Depth {
    Parser& p;
    explicit Depth(Parser& parser) : p(parser) { ++p.depth_; }
    ~Depth() { --p.depth_; }
  };

  // Filters are left-grouped calls that take the piped value as their first argument. For example,
  // "a | f | g" becomes g(f(a)), and "x | truncate(10)" becomes truncate(x, 10).
  ExprPtr Pipeline() {
    Depth d(*this);
    if (depth_ > maxDepth_) return Fail("expression nested too deeply");
    ExprPtr left = Ternary();
    while (left && IsPunct("|")) {
      if (!Advance()) return nullptr;
      if (tok_.kind != Token::Kind::kIdent) return Fail("expected a filter name after \"|\"");
      ExprPtr call = Make(Expr::Kind::kCall, tok_.text);
      if (!Advance()) return nullptr;
      call->args.push_back(std::move(left));
      if (IsPunct("(") && !Arguments(*call)) return nullptr;
      left = Seal(std::move(call));
    }
    return left;
  }

  ExprPtr Ternary() {
    // The condition is Binary, not Pipeline, so "a | f ? x : y" fails at "?" and a filtered
    // condition needs parentheses. The branches are full pipelines, and the else branch re-enters
    // Ternary, so "a ? b : c ? d : e" groups to the right.
    ExprPtr cond = Binary(1);
    if (!cond || !IsPunct("?")) return cond;
    if (!Advance()) return nullptr;
    ExprPtr yes = Pipeline();
    if (!yes || !Expect(":")) return nullptr;
    ExprPtr no = Pipeline();
    if (!no) return nullptr;
    ExprPtr e = Make(Expr::Kind::kTernary);
    e->args.push_back(std::move(cond));
    e->args.push_back(std::move(yes));
    e->args.push_back(std::move(no));
    return Seal(std::move(e));
  }

  // Precedence climbing: the right operand is parsed at prec + 1, so operators of equal precedence
  // group to the left. For example, "a - b - c" gives (a - b) - c, and "a || b && c" gives a || (b
  // && c).
  ExprPtr Binary(int min_prec) {
    ExprPtr left = Unary();
    while (left && tok_.kind == Token::Kind::kPunct) {
      int prec = Precedence(tok_.text);
      if (prec == 0 || prec < min_prec) break;
      std::string op = tok_.text;
      if (!Advance()) return nullptr;
      ExprPtr right = Binary(prec + 1);
      if (!right) return nullptr;
      ExprPtr e = Make(Expr::Kind::kBinary, op);
      e->args.push_back(std::move(left));
      e->args.push_back(std::move(right));
      left = Seal(std::move(e));
    }
    return left;
  }

  ExprPtr Unary() {
    // Prefix operators nest to the right and bind tighter than binary operators but looser than
    // postfix access, so "-a.b" is -(a.b). "-5" becomes a unary node over the literal 5.
    if (IsPunct("!") || IsPunct("-")) {
      Depth d(*this);
      if (depth_ > maxDepth_) return Fail("expression nested too deeply");
      std::string op = tok_.text;
      if (!Advance()) return nullptr;
      ExprPtr operand = Unary();
      if (!operand) return nullptr;
      ExprPtr e = Make(Expr::Kind::kUnary, op);
      e->args.push_back(std::move(operand));
      return Seal(std::move(e));
    }
    return Postfix();
  }

  // Called with the current token on "(". An empty list is accepted. A trailing comma, as in
  // "f(a,)", fails when Primary meets ")".
  bool Arguments(Expr& call) {
    if (!Advance()) return false;
    if (IsPunct(")")) return Advance();
    while (true) {
      ExprPtr arg = Pipeline();
      if (!arg) return false;
      call.args.push_back(std::move(arg));
      if (IsPunct(",")) {
        if (!Advance()) return false;
        continue;
      }
      return Expect(")");
    }
  }

  ExprPtr Postfix() {
    ExprPtr e = Primary();
    while (e) {
      if (IsPunct(".")) {
        if (!Advance()) return nullptr;
        // A number token is accepted as a member name, so "list.0" reads the member "0".
        if (tok_.kind != Token::Kind::kIdent && tok_.kind != Token::Kind::kNumber) {
          return Fail("expected a member name after \".\"");
        }
        ExprPtr m = Make(Expr::Kind::kMember, tok_.text);
        m->args.push_back(std::move(e));
        e = Seal(std::move(m));
        // Advance runs only after Seal, because Seal may have failed and returned null.
        if (!e || !Advance()) return nullptr;
      } else if (IsPunct("[")) {
        if (!Advance()) return nullptr;
        ExprPtr idx = Pipeline();
        if (!idx || !Expect("]")) return nullptr;
        ExprPtr m = Make(Expr::Kind::kIndex);
        m->args.push_back(std::move(e));
        m->args.push_back(std::move(idx));
        e = Seal(std::move(m));
      } else {
        break;
      }
    }
    return e;
  }

  ExprPtr Primary() {
    switch (tok_.kind) {
      case Token::Kind::kEnd:
        return Fail("expression expected");
      case Token::Kind::kNumber:
      case Token::Kind::kString: {
        ExprPtr e = Make(Expr::Kind::kLiteral);
        e->value = tok_.kind == Token::Kind::kNumber ? tok_.number : json(tok_.text);
        if (!Advance()) return nullptr;
        return e;
      }
      case Token::Kind::kIdent: {
        std::string name = tok_.text;
        if (!Advance()) return nullptr;
        // These words become literals only as bare identifiers, so "true(" gives a literal and
        // then fails at the unexpected "(".
        if (name == "true" || name == "false" || name == "null" || name == "nil") {
          ExprPtr e = Make(Expr::Kind::kLiteral);
          e->value = name == "true" ? json(true) : name == "false" ? json(false) : json(nullptr);
          return e;
        }
        if (IsPunct("(")) {
          ExprPtr call = Make(Expr::Kind::kCall, name);
          if (!Arguments(*call)) return nullptr;
          return Seal(std::move(call));
        }
        return Make(Expr::Kind::kVar, name);
      }
      case Token::Kind::kPunct:
        if (IsPunct("(")) {
          if (!Advance()) return nullptr;
          ExprPtr inner = Pipeline();
          if (!inner || !Expect(")")) return nullptr;
          // A parenthesised group returns its inner expression with no node of its own, so
          // parentheses add no height.
          return inner;
        }
        return Fail("unexpected \"" + tok_.text + "\"");
    }
    return nullptr;
  }

  Lexer lex_;
  Token tok_;
  std::string error_;
  int depth_ = 0;
  int maxDepth_;
};

}  // namespace

// Each call uses a fresh parser. `max_depth` bounds recursion directly and tree height at four
// times its value.
ExprPtr ParseExpression(std::string_view text, int max_depth, std::string& error) {
  Parser p(text, max_depth);
  return p.Parse(error);
}

}  // namespace korvi::dev::tpl
