// Key expressions are parsed by recursive descent into a flat vector of
// nodes, type-checked as they are built (key_expression_tree.h); the
// evaluator walks the tree (key_expression_eval.cpp). Subtrees without
// fields or DELETED() are folded into constants at parse time, so STR's
// length and the counts of LEFT/RIGHT/SUBSTR can give the static width.
#include "engine/xbase/key_expression.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "engine/xbase/key_expression_tree.h"

namespace engine {
namespace key_expression_detail {

// Makes file text fit for a failure message: a byte outside printable ASCII becomes \x and two hex
// digits, so 0xE9 shows as \xE9.
std::string Printable(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Through an unsigned type, since a plain char may be negative above 0x7F and would then index
    // kHex wrongly.
    auto u = static_cast<std::uint8_t>(c);
    if (u >= 0x20 && u < 0x7F) {
      out += c;
    } else {
      static const char kHex[] = "0123456789ABCDEF";
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

}  // namespace key_expression_detail

namespace {

using namespace key_expression_detail;

enum class Tok : std::uint8_t {
  kEnd,
  kIdent,
  kNumber,
  kString,
  kLParen,
  kRParen,
  kComma,
  kPlus,
  kMinus,
  kStar,
  kSlash,
  // The comparison operators share this kind; Token::cmp tells them apart.
  kCompare,
  kDollar,
  kNot,
  kAnd,
  kOr,
  kTrue,
  kFalse,
  kArrow,
};

// Operators and numbers leave `text` empty; messages quote them from the source through `pos` and
// `len`.
struct Token {
  Tok kind = Tok::kEnd;
  std::size_t pos = 0;  // 0-based offset into the text
  std::size_t len = 0;  // bytes of text
  std::string text;     // kIdent: upper-cased name; kString: contents
  double number = 0;
  Cmp cmp = Cmp::kEq;
};

// Tests ASCII ranges directly, so the locale has no say in what a name is.
bool IsIdentStart(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool IsIdentChar(char c) { return IsIdentStart(c) || (c >= '0' && c <= '9'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }


struct FunctionSpec {
  const char* name;
  Op op;
  int min_args;
  int max_args;
};

// FindFunction takes the first entry that fits, so the order matters once two names share their
// first four letters. max_args also bounds how many slots of Node::args ParseCall fills.
constexpr FunctionSpec kFunctions[] = {
    {"UPPER", Op::kUpper, 1, 1},     {"LOWER", Op::kLower, 1, 1},   {"DTOS", Op::kDtos, 1, 1},
    {"DTOC", Op::kDtoc, 1, 1},       {"STR", Op::kStr, 1, 3},       {"SUBSTR", Op::kSubstr, 2, 3},
    {"LEFT", Op::kLeft, 2, 2},       {"RIGHT", Op::kRight, 2, 2},   {"TRIM", Op::kRtrim, 1, 1},
    {"RTRIM", Op::kRtrim, 1, 1},     {"LTRIM", Op::kLtrim, 1, 1},   {"ALLTRIM", Op::kAlltrim, 1, 1},
    {"IIF", Op::kIif, 3, 3},         {"VAL", Op::kVal, 1, 1},       {"DELETED", Op::kDeleted, 0, 0},
};

// Exact name, or a prefix of at least four letters.
const FunctionSpec* FindFunction(const std::string& upper_name) {
  // "SUBS" finds SUBSTR and "DELETE" finds DELETED, while "SUB" is too short to stand for
  // anything.
  for (const FunctionSpec& f : kFunctions) {
    std::string_view full(f.name);
    if (upper_name == full) return &f;
    if (upper_name.size() >= 4 && full.size() > upper_name.size() &&
        full.substr(0, upper_name.size()) == upper_name) {
      return &f;
    }
  }
  return nullptr;
}

// Each grammar level is a method that calls the next tighter one: Or, And, Not, Relation,
// Additive, Multiplicative, Unary, Primary. A level hands back the index of its node through
// `out`, and arguments are appended before the node that uses them. The object holds a view of the
// text and references to the fields and the program, so these must outlive it.
class Parser {
 public:
  Parser(std::string_view text, const std::vector<FieldInfo>& fields, KeyExpression::Program& program)
      : text_(text), fields_(fields), program_(program) {}

  Status Run() {
    TS_RETURN_IF_ERROR(Tokenize());
    int root = -1;
    TS_RETURN_IF_ERROR(ParseExpr(&root));
    // Without this check a valid beginning would pass for the whole: "NAME CITY" would be read as
    // NAME. It fails at position 6 instead.
    if (Peek().kind != Tok::kEnd) return Fail(Peek().pos, "unexpected " + Describe(Peek()));
    program_.root = root;
    return Status::Ok();
  }

 private:
  // Positions are kept from 0 and shown from 1.
  Status Fail(std::size_t pos, const std::string& what) const {
    return Status::Error(kUnsupportedExpression, "expression \"" + Printable(text_) + "\", position " +
                                                     std::to_string(pos + 1) + ": " + what);
  }

  std::string Describe(const Token& t) const {
    if (t.kind == Tok::kEnd) return "end of expression";
    return "\"" + Printable(text_.substr(t.pos, t.len)) + "\"";
  }

  // Splits the whole text before parsing starts. The list ends with a kEnd token, which Peek and
  // Take depend on.
  Status Tokenize() {
    std::size_t i = 0;
    while (true) {
      while (i < text_.size() && (text_[i] == ' ' || text_[i] == '\t')) ++i;
      Token t;
      t.pos = i;
      if (i >= text_.size()) {
        tokens_.push_back(t);
        return Status::Ok();
      }
      char c = text_[i];
      // Looks ahead without running off the text: past the end it yields a zero byte, which
      // matches no operator.
      auto next = [&](std::size_t k) { return i + k < text_.size() ? text_[i + k] : '\0'; };
      if (IsIdentStart(c)) {
        while (i < text_.size() && IsIdentChar(text_[i])) t.text += static_cast<char>(UpperAscii(text_[i++]));
        t.kind = Tok::kIdent;
      } else if (IsDigit(c) || (c == '.' && IsDigit(next(1)))) {
        std::string digits;
        while (i < text_.size() && IsDigit(text_[i])) digits += text_[i++];
        // A point followed by a letter is left for the dotted operators, so 1.AND. gives 1 and
        // .AND., while 1.5 and a closing "5." keep their point.
        if (i < text_.size() && text_[i] == '.' && !(i + 1 < text_.size() && IsIdentStart(text_[i + 1]))) {
          digits += text_[i++];
          while (i < text_.size() && IsDigit(text_[i])) digits += text_[i++];
        }
        // Rewrites ".5" as "0.5" and "5." as "5", so that DigitsValue gets a digit on both sides
        // of a point.
        if (digits.front() == '.') digits.insert(0, 1, '0');
        if (digits.back() == '.') digits.pop_back();
        t.number = DigitsValue(digits);
        t.kind = Tok::kNumber;
      } else if (c == '"' || c == '\'' || c == '[') {
        char close = c == '[' ? ']' : c;
        // There is no escape: the first closing mark ends the string. A quote of one kind can
        // stand inside a string delimited by another.
        std::size_t end = text_.find(close, i + 1);
        if (end == std::string_view::npos) return Fail(i, "string without closing " + std::string(1, close));
        t.text = std::string(text_.substr(i + 1, end - i - 1));
        t.kind = Tok::kString;
        i = end + 1;
      } else if (c == '.') {
        std::size_t end = i + 1;
        std::string word;
        while (end < text_.size() && IsIdentStart(text_[end])) word += static_cast<char>(UpperAscii(text_[end++]));
        // Dotted words need their closing point; ".AND" without it is refused at the first point.
        if (end >= text_.size() || text_[end] != '.') return Fail(i, "unexpected \".\"");
        if (word == "AND") {
          t.kind = Tok::kAnd;
        } else if (word == "OR") {
          t.kind = Tok::kOr;
        } else if (word == "NOT") {
          t.kind = Tok::kNot;
        } else if (word == "T" || word == "Y") {
          t.kind = Tok::kTrue;
        } else if (word == "F" || word == "N") {
          t.kind = Tok::kFalse;
        } else {
          return Fail(i, "unknown operator \"." + Printable(word) + ".\"");
        }
        i = end + 1;
      } else {
        std::size_t len = 1;
        switch (c) {
          case '(': t.kind = Tok::kLParen; break;
          case ')': t.kind = Tok::kRParen; break;
          case ',': t.kind = Tok::kComma; break;
          case '+': t.kind = Tok::kPlus; break;
          case '*': t.kind = Tok::kStar; break;
          case '/': t.kind = Tok::kSlash; break;
          case '$': t.kind = Tok::kDollar; break;
          case '#': t.kind = Tok::kCompare; t.cmp = Cmp::kNe; break;
          case '-':
            // The arrow is recognised before the minus, so A->B is an alias and a field, not a
            // subtraction.
            if (next(1) == '>') {
              t.kind = Tok::kArrow;
              len = 2;
            } else {
              t.kind = Tok::kMinus;
            }
            break;
          case '!':
            if (next(1) == '=') {
              t.kind = Tok::kCompare;
              t.cmp = Cmp::kNe;
              len = 2;
            } else {
              t.kind = Tok::kNot;
            }
            break;
          case '=':
            t.kind = Tok::kCompare;
            // "=" and "==" stay apart as two comparisons, since the tree's Cmp has a value for
            // each.
            t.cmp = next(1) == '=' ? Cmp::kExactEq : Cmp::kEq;
            len = next(1) == '=' ? 2 : 1;
            break;
          case '<':
            t.kind = Tok::kCompare;
            if (next(1) == '>') {
              t.cmp = Cmp::kNe;
              len = 2;
            } else if (next(1) == '=') {
              t.cmp = Cmp::kLe;
              len = 2;
            } else {
              t.cmp = Cmp::kLt;
            }
            break;
          case '>':
            t.kind = Tok::kCompare;
            t.cmp = next(1) == '=' ? Cmp::kGe : Cmp::kGt;
            len = next(1) == '=' ? 2 : 1;
            break;
          default:
            return Fail(i, "unexpected character \"" + Printable(text_.substr(i, 1)) + "\"");
        }
        i += len;
      }
      // The length covers the source spelling, delimiters included, so that Describe can quote the
      // token as it was written.
      t.len = i - t.pos;
      tokens_.push_back(std::move(t));
    }
  }

  const Token& Peek() const { return tokens_[pos_]; }
  // Stays on the last token, kEnd, instead of stepping past it, so Peek is valid after the end.
  // The returned reference holds for the whole parse because tokens_ does not change once Tokenize
  // is done.
  const Token& Take() {
    const Token& t = tokens_[pos_];
    if (pos_ + 1 < tokens_.size()) ++pos_;
    return t;
  }

  // Guards the parser's recursion.
  class Nest {
   public:
    // Tied to scope so that the early returns of TS_RETURN_IF_ERROR lower the depth again too.
    explicit Nest(int* depth) : depth_(depth) { ++*depth_; }
    ~Nest() { --*depth_; }
    // A copy would lower the depth a second time.
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;

   private:
    int* depth_;
  };

  // Bounds the recursion of the parser itself, before deep input such as thousands of opening
  // parentheses can exhaust the stack. The height of the finished tree has its own limit in Add.
  Status CheckNesting(std::size_t pos) const {
    if (nesting_ > kMaxNesting) return Fail(pos, "expression nested too deeply");
    return Status::Ok();
  }

  // The reference points into a vector that Add grows, so it must not be kept across an Add or the
  // parse of another operand; keep the index instead.
  const Node& At(int index) const { return program_.nodes[static_cast<std::size_t>(index)]; }

  // Appends a node over its arguments, folding it when every argument is a
  // constant and the node reads nothing from the record.
  Status Add(Node node, std::size_t pos, int* out) {
    int depth = 0;
    // Fields and DELETED() have no arguments, so the loop below would otherwise leave them counted
    // as constants.
    bool all_constant = node.op != Op::kField && node.op != Op::kDeleted;
    for (int i = 0; i < node.arg_count; ++i) {
      depth = std::max(depth, At(node.args[i]).depth);
      if (At(node.args[i]).op != Op::kConstant) all_constant = false;
    }
    node.depth = depth + 1;
    // Long chains need this limit: A+B+C+... is built by a loop, without deeper recursion, yet
    // each operator makes the tree one level higher.
    if (node.depth > kMaxTreeDepth) return Fail(pos, "expression nested too deeply");
    program_.nodes.push_back(std::move(node));
    int index = static_cast<int>(program_.nodes.size() - 1);
    if (all_constant && program_.nodes.back().op != Op::kConstant) {
      // No record is needed here, as nothing below this node reads one.
      KeyValue value = Eval(program_, index, nullptr);
      Node folded;
      folded.op = Op::kConstant;
      folded.type = program_.nodes.back().type;
      // The width becomes that of the actual result: RTRIM over a literal "AB" with two trailing
      // blanks was entered as 4 wide and folds to 2.
      folded.width = value.type == Type::kCharacter ? value.text.size() : 0;
      folded.constant = std::move(value);
      // Replaced in place, so `index` still holds. The argument nodes stay in the vector, but
      // nothing refers to them any more.
      program_.nodes.back() = std::move(folded);
    }
    *out = index;
    return Status::Ok();
  }

  Status TypeMismatch(std::size_t pos, const std::string& op, Type a, Type b) const {
    return Fail(pos, std::string("type mismatch: ") + KeyValueTypeName(a) + " " + op + " " +
                         KeyValueTypeName(b));
  }

  // Entered for the whole text, for a parenthesis and for a function argument; each entry counts
  // one level of nesting.
  Status ParseExpr(int* out) {
    Nest nest(&nesting_);
    TS_RETURN_IF_ERROR(CheckNesting(Peek().pos));
    return ParseOr(out);
  }

  // Serves .OR. and .AND. alike; `operand` is the method of the next tighter level. The node made
  // so far becomes the left argument of the next, so A .OR. B .OR. C is (A .OR. B) .OR. C.
  Status ParseLogical(Tok kind, Op op, const char* name, Status (Parser::*operand)(int*), int* out) {
    TS_RETURN_IF_ERROR((this->*operand)(out));
    while (Peek().kind == kind) {
      std::size_t pos = Take().pos;
      int right = -1;
      TS_RETURN_IF_ERROR((this->*operand)(&right));
      if (At(*out).type != Type::kLogical || At(right).type != Type::kLogical) {
        return TypeMismatch(pos, name, At(*out).type, At(right).type);
      }
      Node node;
      node.op = op;
      node.type = Type::kLogical;
      node.arg_count = 2;
      node.args[0] = *out;
      node.args[1] = right;
      TS_RETURN_IF_ERROR(Add(std::move(node), pos, out));
    }
    return Status::Ok();
  }

  // Because Or takes its operands from And, A .OR. B .AND. C groups as A .OR. (B .AND. C).
  Status ParseOr(int* out) { return ParseLogical(Tok::kOr, Op::kOr, ".OR.", &Parser::ParseAnd, out); }
  Status ParseAnd(int* out) { return ParseLogical(Tok::kAnd, Op::kAnd, ".AND.", &Parser::ParseNot, out); }

  // Stands above the relations, so .NOT. A = B negates the whole comparison.
  Status ParseNot(int* out) {
    if (Peek().kind != Tok::kNot) return ParseRelation(out);
    std::size_t pos = Take().pos;
    // A row of .NOT. recurses here without passing through ParseExpr, so it has to count its own
    // levels.
    Nest nest(&nesting_);
    TS_RETURN_IF_ERROR(CheckNesting(pos));
    int operand = -1;
    TS_RETURN_IF_ERROR(ParseNot(&operand));
    if (At(operand).type != Type::kLogical) {
      return Fail(pos, std::string(".NOT. needs a logical operand, not ") + KeyValueTypeName(At(operand).type));
    }
    Node node;
    node.op = Op::kNot;
    node.type = Type::kLogical;
    node.arg_count = 1;
    node.args[0] = operand;
    return Add(std::move(node), pos, out);
  }

  // A chain runs from left to right over logical results: A = B = .T. is (A = B) = .T., whereas A
  // < B < C on numbers fails, as a logical meets a number.
  Status ParseRelation(int* out) {
    TS_RETURN_IF_ERROR(ParseAdditive(out));
    while (Peek().kind == Tok::kCompare || Peek().kind == Tok::kDollar) {
      const Token& op = Take();
      std::size_t pos = op.pos;
      bool contains = op.kind == Tok::kDollar;
      Cmp cmp = op.cmp;
      std::string name(text_.substr(op.pos, op.len));
      int right = -1;
      TS_RETURN_IF_ERROR(ParseAdditive(&right));
      Type a = At(*out).type;
      Type b = At(right).type;
      // Both sides need one type, and "$" takes character operands alone; there is no conversion
      // between types.
      if (a != b || (contains && a != Type::kCharacter)) return TypeMismatch(pos, name, a, b);
      if (a == Type::kLogical && cmp != Cmp::kEq && cmp != Cmp::kExactEq && cmp != Cmp::kNe) {
        return Fail(pos, "logical values compare only for equality");
      }
      Node node;
      node.op = contains ? Op::kContains : Op::kCompare;
      node.cmp = cmp;
      node.type = Type::kLogical;
      node.arg_count = 2;
      node.args[0] = *out;
      node.args[1] = right;
      TS_RETURN_IF_ERROR(Add(std::move(node), pos, out));
    }
    return Status::Ok();
  }

  Status ParseAdditive(int* out) {
    TS_RETURN_IF_ERROR(ParseMultiplicative(out));
    while (Peek().kind == Tok::kPlus || Peek().kind == Tok::kMinus) {
      bool plus = Peek().kind == Tok::kPlus;
      std::size_t pos = Take().pos;
      int right = -1;
      TS_RETURN_IF_ERROR(ParseMultiplicative(&right));
      // Taken after the right operand is parsed, since that parse may move the nodes. They are not
      // used after the Add below for the same reason.
      const Node& l = At(*out);
      const Node& r = At(right);
      Node node;
      node.arg_count = 2;
      node.args[0] = *out;
      node.args[1] = right;
      if (l.type == Type::kCharacter && r.type == Type::kCharacter) {
        node.op = plus ? Op::kConcat : Op::kConcatTrim;
        node.type = Type::kCharacter;
        // Both "+" and "-" count the full width of the two sides: fields of 10 and 5 bytes give
        // 15.
        node.width = l.width + r.width;
      } else if (l.type == Type::kNumeric && r.type == Type::kNumeric) {
        node.op = plus ? Op::kAdd : Op::kSub;
        node.type = Type::kNumeric;
      } else if (l.type == Type::kDate && r.type == Type::kNumeric) {
        node.op = plus ? Op::kDatePlus : Op::kDateMinus;
        node.type = Type::kDate;
      } else if (plus && l.type == Type::kNumeric && r.type == Type::kDate) {
        node.op = Op::kDatePlus;
        node.type = Type::kDate;
      } else if (!plus && l.type == Type::kDate && r.type == Type::kDate) {
        node.op = Op::kDateDiff;
        node.type = Type::kNumeric;
      } else {
        return TypeMismatch(pos, plus ? "+" : "-", l.type, r.type);
      }
      TS_RETURN_IF_ERROR(Add(std::move(node), pos, out));
    }
    return Status::Ok();
  }

  // Works from left to right, so 8/4*2 is (8/4)*2.
  Status ParseMultiplicative(int* out) {
    TS_RETURN_IF_ERROR(ParseUnary(out));
    while (Peek().kind == Tok::kStar || Peek().kind == Tok::kSlash) {
      bool mul = Peek().kind == Tok::kStar;
      std::size_t pos = Take().pos;
      int right = -1;
      TS_RETURN_IF_ERROR(ParseUnary(&right));
      if (At(*out).type != Type::kNumeric || At(right).type != Type::kNumeric) {
        return TypeMismatch(pos, mul ? "*" : "/", At(*out).type, At(right).type);
      }
      Node node;
      node.op = mul ? Op::kMul : Op::kDiv;
      node.type = Type::kNumeric;
      node.arg_count = 2;
      node.args[0] = *out;
      node.args[1] = right;
      TS_RETURN_IF_ERROR(Add(std::move(node), pos, out));
    }
    return Status::Ok();
  }

  // Binds tighter than "*", so -A*B is (-A)*B. A minus before a literal is folded by Add, which
  // lets -1 pass as a constant count in ParseCall.
  Status ParseUnary(int* out) {
    if (Peek().kind != Tok::kPlus && Peek().kind != Tok::kMinus) return ParsePrimary(out);
    bool minus = Peek().kind == Tok::kMinus;
    std::size_t pos = Take().pos;
    Nest nest(&nesting_);
    TS_RETURN_IF_ERROR(CheckNesting(pos));
    int operand = -1;
    TS_RETURN_IF_ERROR(ParseUnary(&operand));
    if (At(operand).type != Type::kNumeric) {
      return Fail(pos, std::string("unary ") + (minus ? "-" : "+") + " needs a numeric operand, not " +
                           KeyValueTypeName(At(operand).type));
    }
    // A plus changes nothing and adds no node; its operand is handed on after the type check.
    if (!minus) {
      *out = operand;
      return Status::Ok();
    }
    Node node;
    node.op = Op::kNegate;
    node.type = Type::kNumeric;
    node.arg_count = 1;
    node.args[0] = operand;
    return Add(std::move(node), pos, out);
  }

  Status Constant(KeyValue value, std::size_t pos, int* out) {
    Node node;
    node.op = Op::kConstant;
    node.type = value.type;
    // Blanks inside a literal count towards its width, trailing ones too.
    node.width = value.type == Type::kCharacter ? value.text.size() : 0;
    node.constant = std::move(value);
    return Add(std::move(node), pos, out);
  }

  Status ParsePrimary(int* out) {
    // The token is already taken, so in the cases below Peek shows what follows it.
    const Token& t = Take();
    switch (t.kind) {
      case Tok::kNumber:
        return Constant(Number(Type::kNumeric, t.number), t.pos, out);
      case Tok::kString:
        return Constant(Character(t.text), t.pos, out);
      case Tok::kTrue:
      case Tok::kFalse:
        return Constant(Logical(t.kind == Tok::kTrue), t.pos, out);
      // Parentheses leave no node of their own; the inner expression's index is passed through.
      case Tok::kLParen: {
        TS_RETURN_IF_ERROR(ParseExpr(out));
        if (Peek().kind != Tok::kRParen) return Fail(Peek().pos, "expected \")\", found " + Describe(Peek()));
        Take();
        return Status::Ok();
      }
      case Tok::kIdent: {
        // A name before "(" is a function even where the table has a field of that name.
        if (Peek().kind == Tok::kLParen) return ParseCall(t, out);
        if (Peek().kind == Tok::kArrow) {
          // The alias is dropped without being checked: CUST->NAME binds to NAME in the table at
          // hand.
          Take();
          const Token& field = Take();
          if (field.kind != Tok::kIdent) return Fail(field.pos, "expected a field name after \"->\"");
          return FieldNode(field, out);
        }
        return FieldNode(t, out);
      }
      default:
        return Fail(t.pos, "unexpected " + Describe(t));
    }
  }

  // Resolves a name to its place in the record. Fields are tried in table order by short name,
  // then long name, and the first match wins.
  Status FieldNode(const Token& t, int* out) {
    // Byte 0 is the deletion flag. After fields of 10 and 8 bytes the third one starts at 19.
    std::size_t offset = 1;
    for (const FieldInfo& f : fields_) {
      const auto named = [&](const std::string& name) {
        // The token's text is upper-cased already, so the table's name is the one side converted
        // here.
        if (name.size() != t.text.size()) return false;
        for (std::size_t i = 0; i < name.size(); ++i) {
          if (static_cast<char>(UpperAscii(static_cast<std::uint8_t>(name[i]))) != t.text[i]) return false;
        }
        return true;
      };
      if (!named(f.name) && (f.long_name.empty() || !named(f.long_name))) {
        offset += f.length;
        continue;
      }
      Node node;
      node.op = Op::kField;
      node.offset = offset;
      node.length = f.length;
      node.field_type = static_cast<char>(UpperAscii(static_cast<std::uint8_t>(f.type)));
      // FoxPro's binary numbers are little-endian, and its B is a double.
      if (program_.dialect == ExpressionDialect::kFoxPro) {
        // The lower-case letters mark FoxPro's encodings for the evaluator and apply in this
        // dialect alone; elsewhere types Y and B reach the default below and are refused.
        switch (node.field_type) {
          case 'I': node.field_type = 'i'; break;
          case 'Y': node.field_type = 'y'; break;
          case 'B': node.field_type = 'b'; break;
          // Turned into a letter that no case below knows, so that these types are refused for
          // FoxPro, though other dialects read them.
          case '+': case 'O': node.field_type = '?'; break;
          default: break;
        }
      }
      // The least number of bytes the type's encoding takes; character and N or F fields have no
      // such minimum and leave it 0.
      std::size_t need = 0;
      switch (node.field_type) {
        case 'i':
          node.type = Type::kNumeric;
          need = 4;
          break;
        case 'y':
        case 'b':
          node.type = Type::kNumeric;
          need = 8;
          break;
        case 'C':
          node.type = Type::kCharacter;
          node.width = f.length;
          break;
        case 'N':
        case 'F':
          node.type = Type::kNumeric;
          break;
        case 'I':
        case '+':
          node.type = Type::kNumeric;
          need = 4;
          break;
        case 'O':
          node.type = Type::kNumeric;
          need = 8;
          break;
        case 'D':
          node.type = Type::kDate;
          need = 8;
          break;
        case 'L':
          node.type = Type::kLogical;
          need = 1;
          break;
        default:
          return Fail(t.pos, "field " + Printable(f.name) + " has type " +
                                 Printable(std::string(1, f.type)) + ", which an expression cannot use");
      }
      // Keeps the evaluator's fixed-size reads inside the field when a damaged table header
      // declares it too short. A longer field is accepted.
      if (f.length < need) {
        return Fail(t.pos, "field " + Printable(f.name) + " is " + std::to_string(f.length) +
                               " bytes long, too short for its type");
      }
      return Add(std::move(node), t.pos, out);
    }
    return Fail(t.pos, "unknown field " + Printable(t.text));
  }

  Status ParseCall(const Token& name, int* out) {
    // ParsePrimary has already seen the parenthesis, so it needs no check.
    Take();  // (
    const FunctionSpec* entry = FindFunction(name.text);
    if (entry == nullptr) return Fail(name.pos, "unknown function " + Printable(name.text));
    // This level comes on top of the one that ParseExpr adds for an argument, so a nested call
    // uses up two levels where a parenthesis uses one.
    Nest nest(&nesting_);
    TS_RETURN_IF_ERROR(CheckNesting(name.pos));
    std::vector<int> args;
    std::vector<std::size_t> arg_pos;
    // An empty list is fine as syntax, as in DELETED(); whether the function allows it is settled
    // by the count below. After a comma an argument must follow.
    if (Peek().kind != Tok::kRParen) {
      while (true) {
        arg_pos.push_back(Peek().pos);
        int arg = -1;
        TS_RETURN_IF_ERROR(ParseExpr(&arg));
        args.push_back(arg);
        if (Peek().kind != Tok::kComma) break;
        Take();
      }
    }
    if (Peek().kind != Tok::kRParen) return Fail(Peek().pos, "expected \")\", found " + Describe(Peek()));
    Take();
    const int count = static_cast<int>(args.size());
    // Has to precede the loop that fills node.args, since it bounds how many arguments get copied
    // there.
    if (count < entry->min_args || count > entry->max_args) {
      std::string expected = std::to_string(entry->min_args);
      if (entry->max_args != entry->min_args) expected += " to " + std::to_string(entry->max_args);
      return Fail(name.pos, std::string(entry->name) + " takes " + expected + " argument" +
                                (entry->max_args == 1 ? "" : "s") + ", not " + std::to_string(count));
    }
    Node node;
    node.op = entry->op;
    node.arg_count = count;
    for (int i = 0; i < count; ++i) node.args[i] = args[static_cast<std::size_t>(i)];

    // Reports a wrong type at the argument's own position rather than at the function's name.
    auto expect = [&](int i, Type type) -> Status {
      Type got = At(args[static_cast<std::size_t>(i)]).type;
      if (got == type) return Status::Ok();
      return Fail(arg_pos[static_cast<std::size_t>(i)], std::string(entry->name) + " argument " +
                                                            std::to_string(i + 1) + " must be " +
                                                            KeyValueTypeName(type) + ", not " +
                                                            KeyValueTypeName(got));
    };
    // The value of a constant count argument, or nullopt.
    auto constant_count = [&](int i) -> std::optional<long> {
      const Node& n = At(args[static_cast<std::size_t>(i)]);
      // Add has folded constant arithmetic by now, so 2+3 counts as a constant just as 5 does. The
      // number is read without a look at the type, so expect has to come first.
      if (n.op != Op::kConstant) return std::nullopt;
      return CountArg(n.constant.number);
    };
    std::size_t w0 = count > 0 ? At(args[0]).width : 0;

    switch (entry->op) {
      case Op::kUpper:
      case Op::kLower:
      case Op::kRtrim:
      case Op::kLtrim:
      case Op::kAlltrim:
        TS_RETURN_IF_ERROR(expect(0, Type::kCharacter));
        node.type = Type::kCharacter;
        // For the trimming functions this is an upper bound: TRIM of a 10-byte field may return
        // less but is entered as 10.
        node.width = w0;
        break;
      case Op::kDtos:
      case Op::kDtoc:
        TS_RETURN_IF_ERROR(expect(0, Type::kDate));
        node.type = Type::kCharacter;
        node.width = 8;
        break;
      case Op::kStr: {
        TS_RETURN_IF_ERROR(expect(0, Type::kNumeric));
        // The length gives the key its width, which must be known before a record is read, so a
        // field cannot stand here.
        for (int i = 1; i < count; ++i) {
          TS_RETURN_IF_ERROR(expect(i, Type::kNumeric));
          if (!constant_count(i)) {
            return Fail(arg_pos[static_cast<std::size_t>(i)], "STR length and decimals must be constants");
          }
        }
        // STR with one argument makes 10 characters without decimals.
        long length = count > 1 ? *constant_count(1) : 10;
        long decimals = count > 2 ? *constant_count(2) : 0;
        if (length < 1 || length > kMaxStrLength) {
          return Fail(arg_pos[1], "STR length " + std::to_string(length) + " is outside 1 to " +
                                      std::to_string(kMaxStrLength));
        }
        if (decimals < 0 || decimals > kMaxStrLength) {
          return Fail(arg_pos[2], "STR decimals " + std::to_string(decimals) + " is outside 0 to " +
                                      std::to_string(kMaxStrLength));
        }
        node.str_length = static_cast<int>(length);
        node.str_decimals = static_cast<int>(decimals);
        node.type = Type::kCharacter;
        node.width = static_cast<std::size_t>(length);
        break;
      }
      case Op::kSubstr: {
        TS_RETURN_IF_ERROR(expect(0, Type::kCharacter));
        TS_RETURN_IF_ERROR(expect(1, Type::kNumeric));
        if (count == 3) TS_RETURN_IF_ERROR(expect(2, Type::kNumeric));
        std::size_t width = w0;
        if (auto start = constant_count(1)) {
          // A start below 1 counts as 1. For a 10-byte field, a start of 4 leaves 10 - 4 + 1 = 7
          // and a start of 11 leaves 0; a start known only per record keeps the full 10.
          auto s = static_cast<std::size_t>(std::max(1L, *start));
          width = s > w0 ? 0 : w0 - s + 1;
        }
        if (count == 3) {
          // The length can narrow the result but not widen it: a start of 4 and a length of 3 give
          // 3, a length of 20 still 7, and a negative one 0.
          if (auto len = constant_count(2)) width = std::min(width, static_cast<std::size_t>(std::max(0L, *len)));
        }
        node.type = Type::kCharacter;
        node.width = width;
        break;
      }
      case Op::kLeft:
      case Op::kRight: {
        TS_RETURN_IF_ERROR(expect(0, Type::kCharacter));
        TS_RETURN_IF_ERROR(expect(1, Type::kNumeric));
        std::size_t width = w0;
        // On a 10-byte field a count of 3 gives 3 and a count of 20 gives 10; a count taken from a
        // field leaves the width at 10.
        if (auto n = constant_count(1)) width = std::min(width, static_cast<std::size_t>(std::max(0L, *n)));
        node.type = Type::kCharacter;
        node.width = width;
        break;
      }
      case Op::kIif: {
        TS_RETURN_IF_ERROR(expect(0, Type::kLogical));
        Type a = At(args[1]).type;
        // Both branches must have one type, as the node can have just one, whichever branch a
        // record picks.
        TS_RETURN_IF_ERROR(expect(2, a));
        node.type = a;
        // The wider branch decides, so that either fits: IIF(FLAG, "A", "BCD") is 3 wide.
        node.width = std::max(At(args[1]).width, At(args[2]).width);
        break;
      }
      case Op::kVal:
        TS_RETURN_IF_ERROR(expect(0, Type::kCharacter));
        node.type = Type::kNumeric;
        break;
      case Op::kDeleted:
        node.type = Type::kLogical;
        program_.uses_deleted = true;
        break;
      // Reached when kFunctions gains an entry whose operation has no case here.
      default:
        return Fail(name.pos, "unknown function " + Printable(name.text));
    }
    return Add(std::move(node), name.pos, out);
  }

  // A view, not a copy; Parse points it at the text held by the program.
  std::string_view text_;
  const std::vector<FieldInfo>& fields_;
  KeyExpression::Program& program_;
  std::vector<Token> tokens_;
  std::size_t pos_ = 0;
  // Levels open at the moment, raised and lowered by Nest.
  int nesting_ = 0;
};

}  // namespace

// Collects the field names an expression mentions, upper-cased, once each and in order of first
// appearance. It scans without parsing, so malformed text gives names rather than a failure.
// UPPER(NAME)+CUST->CITY+NAME gives NAME and CITY.
std::vector<std::string> ReferencedNames(std::string_view text) {
  std::vector<std::string> names;
  const auto at = [&](std::size_t i) { return i < text.size() ? text[i] : '\0'; };
  bool after_name = false;  // the token before is a name, added by it
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (IsIdentStart(c)) {
      std::string word;
      while (i < text.size() && IsIdentChar(text[i])) {
        word += static_cast<char>(UpperAscii(static_cast<std::uint8_t>(text[i++])));
      }
      std::size_t next = i;
      while (at(next) == ' ' || at(next) == '\t') ++next;
      after_name = false;
      // The name of a function is dropped; the scan goes on at the parenthesis and so still finds
      // the names among the arguments.
      if (at(next) == '(') continue;  // a function
      if (at(next) == '-' && at(next + 1) == '>') {  // an alias
        i = next + 2;
        continue;
      }
      // True just when this occurrence added the word. In A+A.B the second A adds nothing, so the
      // point after it must not remove the first; the result is A and B.
      after_name = std::find(names.begin(), names.end(), word) == names.end();
      if (after_name) names.push_back(word);
      continue;
    }
    if (c == '"' || c == '\'' || c == '[') {
      const std::size_t end = text.find(c == '[' ? ']' : c, i + 1);
      // A string without its closing mark swallows the rest of the text.
      i = end == std::string_view::npos ? text.size() : end + 1;
      after_name = false;
      continue;
    }
    if (c == '.' && IsIdentStart(at(i + 1))) {
      std::size_t end = i + 1;
      std::string word;
      while (IsIdentChar(at(end))) word += static_cast<char>(UpperAscii(static_cast<std::uint8_t>(text[end++])));
      static const char* const kDotted[] = {"AND", "OR", "NOT", "T", "F", "Y", "N", "NULL"};
      // Both points are needed to make an operator: A.AND.B keeps A and B, whereas in CUST.NAME
      // the point makes CUST an alias, which is removed.
      if (at(end) == '.' && std::find(std::begin(kDotted), std::end(kDotted), word) != std::end(kDotted)) {
        i = end + 1;
        after_name = false;
        continue;
      }
      if (after_name) names.pop_back();  // ALIAS.NAME: the name before was an alias
      ++i;
      after_name = false;
      continue;
    }
    // Takes a point along only when a digit follows, so that 1.AND.X still shows its operator to
    // the test above.
    if (IsDigit(c)) {
      while (IsDigit(at(i)) || (at(i) == '.' && IsDigit(at(i + 1)))) ++i;
      after_name = false;
      continue;
    }
    // Blanks leave the flag as it is, so a point after "CUST " still finds its alias.
    if (c != ' ' && c != '\t') after_name = false;
    ++i;
  }
  return names;
}



Result<KeyExpression> KeyExpression::Parse(std::string_view text, const std::vector<FieldInfo>& fields,
                                           const collation::Collation* cases,
                                           ExpressionDialect dialect) {
  auto program = std::make_shared<Program>();
  program->text = std::string(text);
  // This and the dialect must be set before Run: folding evaluates functions such as UPPER during
  // the parse, and FieldNode asks for the dialect.
  program->cases = cases;
  program->dialect = dialect;
  for (const FieldInfo& f : fields) program->record_length += f.length;
  // Given the program's own copy of the text, so the parser does not depend on the caller's
  // buffer.
  Parser parser(program->text, fields, *program);
  TS_RETURN_IF_ERROR(parser.Run());
  return KeyExpression(std::move(program));
}

const std::string& KeyExpression::Text() const { return program_->text; }

// Relies on a root index, which Run sets when the whole text has parsed; a failed Parse returns no
// expression.
KeyValueType KeyExpression::Type() const {
  return program_->nodes[static_cast<std::size_t>(program_->root)].type;
}

// A static width exists for character results alone; callers get 0 for the other types and must go
// by Type, as BindTag does.
std::size_t KeyExpression::Width() const {
  const Node& root = program_->nodes[static_cast<std::size_t>(program_->root)];
  return root.type == KeyValueType::kCharacter ? root.width : 0;
}

std::size_t KeyExpression::RecordLength() const { return program_->record_length; }

bool KeyExpression::UsesDeletedFlag() const { return program_->uses_deleted; }

KeyExpression::CaseUse KeyExpression::CaseFunctions() const {
  bool upper = false, lower = false;
  // Looks at the stored nodes, not the text: UPPER over a literal was folded into a constant and
  // so does not count, while UPPER over a field does.
  for (const Node& node : program_->nodes) {
    upper = upper || node.op == Op::kUpper;
    lower = lower || node.op == Op::kLower;
  }
  return upper ? (lower ? CaseUse::kBoth : CaseUse::kUpper)
               : (lower ? CaseUse::kLower : CaseUse::kNone);
}


}  // namespace engine
