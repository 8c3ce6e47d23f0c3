// Finds SQL statement text in C++ sources: string literals (raw ones included) whose text opens
// with a statement keyword, outside comments. The sql_outside_store test runs it over src/ and
// fails on any hit outside src/store/, the one folder that owns SQL.
//
// A literal counts when, after leading whitespace, it starts with one of kSqlKeywords as a whole
// word followed by more text: in capitals, or in any case when a clause word (FROM, SET, ...)
// follows. The keywords that make a statement alone (BEGIN, COMMIT, ...) count alone too, or
// followed by one of their own words. So "DELETE" alone, an HTTP method, is no SQL, nor is
// "VACUUM error: {}" or "Create user failed", while "DELETE FROM t", "select a from t" and
// "COMMIT" are.
#pragma once

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace kerv::sqlscan {

inline constexpr std::string_view kSqlKeywords[] = {
    "SELECT", "INSERT", "UPDATE",  "DELETE", "CREATE",   "DROP",      "ALTER",  "PRAGMA", "BEGIN",
    "COMMIT", "WITH",   "REPLACE", "VACUUM", "ROLLBACK", "SAVEPOINT", "ATTACH", "EXPLAIN"};
// Keywords that make a whole statement alone, with the words that may follow them; other text
// after them (a log line such as "VACUUM error: ...") is no SQL.
struct WholeStatement {
  std::string_view Keyword;
  std::vector<std::string_view> Next;
};
inline const WholeStatement kWholeStatements[] = {
    {"BEGIN", {"DEFERRED", "IMMEDIATE", "EXCLUSIVE", "TRANSACTION"}},
    {"COMMIT", {"TRANSACTION"}},
    {"ROLLBACK", {"TRANSACTION", "TO"}},
    {"VACUUM", {"INTO"}}};
// Words of which a statement written in lower or mixed case must hold one more, so that prose
// ("Create user failed") is not taken for SQL.
inline constexpr std::string_view kClauseWords[] = {"FROM", "INTO",   "TABLE",
                                                    "SET",  "VALUES", "WHERE"};

struct Hit {
  int Line = 0;         // line of the literal's opening quote, from 1
  std::string Literal;  // the literal's text (without quotes and raw delimiters)
};

inline bool isIdentChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

inline bool startsWithKeyword(std::string_view text, std::string_view word) {
  if (text.size() < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(text[i])) != word[i]) return false;
  }
  return true;
}

inline std::string upperWord(std::string_view text) {
  std::string word;
  for (char c : text) {
    if (!isIdentChar(c)) break;
    word += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return word;
}

inline bool isBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Whether a literal's text is (the start of) an SQL statement.
inline bool looksLikeSql(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  for (std::string_view word : kSqlKeywords) {
    if (!startsWithKeyword(text, word)) continue;
    std::string_view rest = text.substr(word.size());
    if (!rest.empty() && !isBlank(rest.front()) && rest.front() != '(' && rest.front() != ';') {
      continue;  // a longer word ("Updated", "SELECTED")
    }
    while (!rest.empty() && (isBlank(rest.front()) || rest.front() == ';')) rest.remove_prefix(1);
    const WholeStatement* whole = nullptr;
    for (const auto& w : kWholeStatements) {
      if (w.Keyword == word) whole = &w;
    }
    if (rest.empty()) return whole != nullptr;
    if (whole) {
      std::string next = upperWord(rest);
      return std::find(whole->Next.begin(), whole->Next.end(), next) != whole->Next.end();
    }
    if (text.substr(0, word.size()) == word) return true;  // written in capitals
    for (size_t i = 0; i < rest.size(); ++i) {
      if (i > 0 && isIdentChar(rest[i - 1])) continue;
      std::string w = upperWord(rest.substr(i));
      if (std::find(std::begin(kClauseWords), std::end(kClauseWords), w) !=
          std::end(kClauseWords)) {
        return true;
      }
    }
    return false;
  }
  return false;
}

// The SQL literals of one source text, in order.
inline std::vector<Hit> findSqlLiterals(std::string_view src) {
  std::vector<Hit> hits;
  int line = 1;
  size_t i = 0;
  auto count = [&](size_t from, size_t to) {
    line += static_cast<int>(std::count(src.begin() + from, src.begin() + to, '\n'));
  };
  // The identifier or number token that ends just before position at.
  auto tokenBefore = [&](size_t at) {
    size_t b = at;
    while (b > 0 && isIdentChar(src[b - 1])) --b;
    return src.substr(b, at - b);
  };
  while (i < src.size()) {
    char c = src[i];
    if (c == '\n') {
      ++line;
      ++i;
    } else if (src.substr(i, 2) == "//") {
      size_t end = src.find('\n', i);
      i = end == std::string_view::npos ? src.size() : end;
    } else if (src.substr(i, 2) == "/*") {
      size_t end = src.find("*/", i + 2);
      end = end == std::string_view::npos ? src.size() : end + 2;
      count(i, end);
      i = end;
    } else if (c == '\'') {
      std::string_view token = tokenBefore(i);
      if (!token.empty() && std::isdigit(static_cast<unsigned char>(token.front()))) {
        ++i;  // a digit separator (1'000)
        continue;
      }
      size_t j = i + 1;
      while (j < src.size() && src[j] != '\'' && src[j] != '\n') j += src[j] == '\\' ? 2 : 1;
      i = std::min(j + 1, src.size());
    } else if (c == '"') {
      std::string_view token = tokenBefore(i);
      int at = line;
      std::string_view text;
      if (token == "R" || token == "u8R" || token == "uR" || token == "UR" || token == "LR") {
        size_t open = src.find('(', i + 1);
        if (open == std::string_view::npos) break;
        std::string close = ")" + std::string(src.substr(i + 1, open - i - 1)) + "\"";
        size_t end = src.find(close, open + 1);
        if (end == std::string_view::npos) end = src.size();
        text = src.substr(open + 1, end - open - 1);
        size_t after = std::min(end + close.size(), src.size());
        count(i, after);
        i = after;
      } else {
        size_t j = i + 1;
        while (j < src.size() && src[j] != '"' && src[j] != '\n') j += src[j] == '\\' ? 2 : 1;
        j = std::min(j, src.size());
        text = src.substr(i + 1, j - i - 1);
        i = std::min(j + 1, src.size());
      }
      if (looksLikeSql(text)) hits.push_back({at, std::string(text)});
    } else {
      ++i;
    }
  }
  return hits;
}

// "path:line: literal" for every SQL literal in the .h and .cpp files under root/src outside
// root/src/store, paths relative to root, sorted.
inline std::vector<std::string> findSqlOutsideStore(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::vector<std::string> found;
  const fs::path store = root / "src" / "store";
  for (const auto& entry : fs::recursive_directory_iterator(root / "src")) {
    if (!entry.is_regular_file()) continue;
    const fs::path& p = entry.path();
    if (p.extension() != ".h" && p.extension() != ".cpp") continue;
    auto rel = p.lexically_relative(store);
    if (!rel.empty() && *rel.begin() != "..") continue;
    std::ifstream in(p, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    for (const Hit& h : findSqlLiterals(buffer.str())) {
      found.push_back(p.lexically_relative(root).string() + ":" + std::to_string(h.Line) + ": " +
                      h.Literal);
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace kerv::sqlscan
