// The curl examples of the served documents, run the way a reader runs
// them: the built server started as its own process, every document
// fetched from it over HTTP, and each shell block that calls curl run by
// /bin/sh, one curl command at a time, in a folder that holds the example
// files (a loop or an if with the curl commands in it runs as one). The
// documents' convention "# keep id as ID" after a command names the answer
// fields that later commands use as shell variables ("item.id": a field of
// a nested object); the test keeps them as a reader would. What the
// examples published is then read back from the server.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/json.h"
#include "tests/support/support.h"

namespace lumbra {
namespace {

const std::string kBin = test::serverBin();
const std::string kAdminToken = "docs-examples-admin-token-0123456789";
// The test server's append limit: small, so that the sequential example
// needs several appends of a small file.
constexpr size_t kAppendLimit = size_t{1} << 20;

// ---- reading the examples out of a served text ----

// The shell lines up to a curl command (or a compound command with curl
// commands in it), as written.
struct Step {
  std::string text;                                          // the lines to run, as served
  std::vector<std::string> commands;                         // the curl commands' lines, continuations joined
  std::vector<std::pair<std::string, std::string>> keep;     // answer field or header -> variable
};

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      if (start < text.size()) lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// A shell line that runs curl: as its first word, after a pipe or in a
// command substitution.
bool runsCurl(std::string_view line) {
  line = trimmed(line);
  if (line.starts_with("#")) return false;
  if (line.starts_with("curl ") || line.find("$(curl ") != std::string_view::npos) return true;
  for (size_t at = line.find('|'); at != std::string_view::npos; at = line.find('|', at + 1)) {
    if (trimmed(line.substr(at + 1)).starts_with("curl ")) return true;
  }
  return false;
}

// How many compound commands (while, until, for, if, case, { }) a shell line
// opens, less those it closes: the reserved words in command position,
// outside quotes and comments.
int nesting(std::string_view line) {
  static const std::set<std::string, std::less<>> opens = {"while", "until", "for", "if", "case", "{"};
  static const std::set<std::string, std::less<>> closes = {"done", "fi", "esac", "}"};
  static const std::set<std::string, std::less<>> lead = {"do", "then", "else", "elif", "!"};
  int depth = 0;
  bool commandPosition = true;
  std::string word;
  auto endWord = [&] {
    if (word.empty()) return;
    if (commandPosition) {
      if (opens.contains(word)) depth++;
      if (closes.contains(word)) depth--;
    }
    commandPosition = lead.contains(word) || opens.contains(word);
    word.clear();
  };
  char quote = 0;
  for (char c : line) {
    if (quote) {
      if (c == quote) quote = 0;
      word += c;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      word += c;
    } else if (c == '#' && word.empty()) {
      break;
    } else if (c == ' ' || c == '\t') {
      endWord();
    } else if (c == ';' || c == '|' || c == '&') {
      endWord();
      commandPosition = true;
    } else {
      word += c;
    }
  }
  endWord();
  return depth;
}

std::string unescapeHTML(std::string s) {
  static const std::pair<std::string_view, std::string_view> entities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#34;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
  for (auto [from, to] : entities) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
      s.replace(at, from.size(), to);
    }
  }
  return s;
}

// The code blocks of a text: fenced and indented blocks of Markdown and
// plain text, <pre> elements of HTML (tags dropped, entities decoded).
std::vector<std::vector<std::string>> codeBlocks(const std::string& text, bool html) {
  std::vector<std::vector<std::string>> blocks;
  if (html) {
    for (size_t at = text.find("<pre"); at != std::string::npos; at = text.find("<pre", at + 1)) {
      size_t open = text.find('>', at);
      size_t close = text.find("</pre>", open);
      if (open == std::string::npos || close == std::string::npos) break;
      std::string inner;
      bool inTag = false;
      for (char c : text.substr(open + 1, close - open - 1)) {
        if (c == '<') inTag = true;
        else if (c == '>') inTag = false;
        else if (!inTag) inner += c;
      }
      blocks.push_back(splitLines(unescapeHTML(inner)));
    }
    return blocks;
  }
  const std::vector<std::string> lines = splitLines(text);
  for (size_t i = 0; i < lines.size(); i++) {
    if (trimmed(lines[i]).starts_with("```")) {
      std::vector<std::string> block;
      for (i++; i < lines.size() && !trimmed(lines[i]).starts_with("```"); i++) block.push_back(lines[i]);
      blocks.push_back(std::move(block));
      continue;
    }
    // An indented block: consecutive lines indented by two or more blanks,
    // the smallest indentation removed.
    auto indent = [](const std::string& l) { return l.find_first_not_of(' '); };
    if (lines[i].starts_with("  ") && !trimmed(lines[i]).empty()) {
      size_t end = i;
      size_t common = std::string::npos;
      while (end < lines.size() && (lines[end].starts_with("  ") || trimmed(lines[end]).empty())) {
        if (!trimmed(lines[end]).empty()) common = std::min(common, indent(lines[end]));
        end++;
      }
      std::vector<std::string> block;
      for (size_t k = i; k < end; k++) block.push_back(lines[k].size() > common ? lines[k].substr(common) : "");
      blocks.push_back(std::move(block));
      i = end - 1;
    }
  }
  return blocks;
}

// "# keep id as ID, uploadToken as TOKEN" -> {{id, ID}, {uploadToken, TOKEN}}.
std::vector<std::pair<std::string, std::string>> keepComment(std::string_view command) {
  std::vector<std::pair<std::string, std::string>> keep;
  size_t at = command.find("# keep ");
  if (at == std::string_view::npos) return keep;
  std::string_view rest = command.substr(at + 7);
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view item = trimmed(rest.substr(0, comma));
    size_t as = item.find(" as ");
    if (as != std::string_view::npos) {
      keep.emplace_back(std::string(trimmed(item.substr(0, as))), std::string(trimmed(item.substr(as + 4))));
    } else {
      keep.emplace_back(std::string(item), "");  // malformed: reported by the caller
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return keep;
}

// The word of a here-document that a line opens ("<<EOF", "<<'EOF'"), if any.
std::string hereWord(std::string_view line) {
  size_t at = line.find("<<");
  if (at == std::string_view::npos) return "";
  std::string_view w = line.substr(at + 2);
  if (w.starts_with("-")) w.remove_prefix(1);
  w = trimmed(w);
  std::string word;
  for (char c : w) {
    if (c == '\'' || c == '"') continue;
    if (c == ' ' || c == '\t' || c == ';' || c == '|' || c == '&') break;
    word += c;
  }
  return word;
}

// Splits a block into steps: each ends with a curl command (its continued
// lines and here-document included), or with the end of a compound command
// that runs curl, and carries the lines before it; lines after the last
// curl command belong to the last step.
std::vector<Step> steps(const std::vector<std::string>& block) {
  std::vector<Step> out;
  std::string pending;
  std::vector<std::string> commands;
  int depth = 0;
  for (size_t i = 0; i < block.size(); i++) {
    std::string physical = block[i] + "\n";
    std::string logical = block[i];
    while (!logical.empty() && logical.back() == '\\' && i + 1 < block.size()) {
      logical.pop_back();
      logical += " " + std::string(trimmed(block[++i]));
      physical += block[i] + "\n";
    }
    if (const std::string word = hereWord(logical); !word.empty()) {
      while (i + 1 < block.size()) {
        physical += block[++i] + "\n";
        if (trimmed(block[i]) == word) break;
      }
    }
    pending += physical;
    depth = std::max(0, depth + nesting(logical));
    if (runsCurl(logical)) commands.push_back(logical);
    if (depth == 0 && !commands.empty()) {
      Step step{pending, commands, {}};
      for (const std::string& c : commands) {
        for (auto& k : keepComment(c)) step.keep.push_back(std::move(k));
      }
      out.push_back(std::move(step));
      pending.clear();
      commands.clear();
    }
  }
  if (!out.empty() && !trimmed(pending).empty()) out.back().text += pending;
  return out;
}

int curlLines(const std::string& text, bool html) {
  int n = 0;
  for (const auto& line : splitLines(html ? unescapeHTML(text) : text)) {
    std::string_view l = trimmed(line);
    if (html) {
      size_t tag = l.rfind('>');
      if (tag != std::string_view::npos && l.substr(0, tag).find("<pre") != std::string_view::npos) {
        l = trimmed(l.substr(tag + 1));
      }
    }
    if (runsCurl(l)) n++;
  }
  return n;
}

// curl options that end the command with an error on an HTTP error answer.
bool failsOnHTTPError(const std::string& command) {
  size_t start = command.find("curl ");
  std::string_view rest = std::string_view(command).substr(start + 5);
  while (!rest.empty()) {
    rest = trimmed(rest);
    size_t sp = rest.find(' ');
    std::string_view word = rest.substr(0, sp);
    if (word == "--fail" || word == "--fail-with-body") return true;
    if (word.size() > 1 && word[0] == '-' && word[1] != '-' &&
        std::all_of(word.begin() + 1, word.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); }) &&
        word.find('f') != std::string_view::npos) {
      return true;
    }
    if (sp == std::string_view::npos) break;
    rest.remove_prefix(sp);
  }
  return false;
}

// ---- a reader at a shell ----

// The last header block of `curl -i` / `curl -I` output, names lower-cased.
std::map<std::string, std::string> headerDump(const std::string& out) {
  std::map<std::string, std::string> headers;
  bool inHeaders = false;
  for (const auto& raw : splitLines(out)) {
    std::string_view line = trimmed(raw);
    if (line.starts_with("HTTP/")) {
      headers.clear();
      inHeaders = true;
      continue;
    }
    if (!inHeaders) break;
    if (line.empty()) {
      inHeaders = false;
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    headers[name] = std::string(trimmed(line.substr(colon + 1)));
  }
  return headers;
}

struct Reader {
  std::string workDir;     // where the example files are and the commands run
  std::string controlDir;  // the step scripts and the shell's variables after each
  test::Env vars;
  std::vector<json::Ordered> answers;  // every JSON answer, in order
  std::vector<std::string> ran;        // the steps' texts, as run

  // Runs one step with the shell variables of the steps before; the
  // variables it sets (and the kept answer fields) carry on to the next.
  void run(const Step& step, const std::string& where) {
    SCOPED_TRACE(where + "\n" + step.text);
    const std::string script = controlDir + "/step.sh";
    const std::string state = controlDir + "/state";
    test::writeFile(script, step.text);
    std::filesystem::remove(state);
    auto r = test::runProcess({"/bin/sh", "-c", "set -ae\n. \"$1\"\nenv -0 >\"$2\"\n", "sh", script, state}, vars,
                              "", 180000, workDir);
    ran.push_back(step.text);
    ASSERT_EQ(r.exitCode, 0) << "stdout:\n" << r.out << "\nstderr:\n" << r.err;
    test::Env next;
    std::string dump = test::readFile(state);
    for (size_t start = 0; start < dump.size();) {
      size_t end = dump.find('\0', start);
      if (end == std::string::npos) end = dump.size();
      std::string entry = dump.substr(start, end - start);
      start = end + 1;
      size_t eq = entry.find('=');
      if (eq == std::string::npos) continue;
      std::string name = entry.substr(0, eq);
      if (name == "PWD" || name == "OLDPWD" || name == "SHLVL" || name == "_") continue;
      next[name] = entry.substr(eq + 1);
    }
    vars = std::move(next);

    auto parsed = json::parseFirst(r.out);
    if (parsed.ok && parsed.value.is_object()) answers.push_back(parsed.value);
    for (const auto& [field, var] : step.keep) {
      ASSERT_FALSE(var.empty()) << "a keep comment reads \"FIELD as VARIABLE\": " << field;
      std::string value;
      if (r.out.starts_with("HTTP/")) {
        std::string name = field;
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        auto headers = headerDump(r.out);
        ASSERT_TRUE(headers.contains(name)) << "the answer has no header " << field << ":\n" << r.out;
        value = headers[name];
      } else {
        ASSERT_TRUE(parsed.ok && parsed.value.is_object()) << "the answer is no JSON object:\n" << r.out;
        const json::Ordered* v = &parsed.value;
        for (size_t start = 0; start <= field.size();) {
          size_t dot = std::min(field.find('.', start), field.size());
          const std::string name = field.substr(start, dot - start);
          ASSERT_TRUE(v->is_object() && v->contains(name)) << "the answer has no " << field << ":\n" << r.out;
          v = &v->at(name);
          start = dot + 1;
        }
        value = v->is_string() ? v->get<std::string>() : v->dump();
      }
      vars[var] = value;
    }
  }
};

// ---- the documents ----

struct Document {
  std::string route;
  bool html = false;
  // Placeholders of the text and what fills them; a value may name a
  // variable that `before` kept.
  std::vector<std::pair<std::string, std::string>> fill;
  // Steps of the reader before the document's own (what the text takes as
  // done already), in the same notation.
  std::string before;
  // Why the examples of this text cannot run against a local test server;
  // empty for the texts whose examples all run.
  std::string notRunnable;
  // What a run of the text must have done.
  std::vector<std::string> covers;
  // The examples need an API key (as the text says): no anonymous reader.
  bool keyed = false;
  // The example files that the run must have published, and the files
  // that the examples write with the example file each must equal.
  std::vector<std::string> publishes;
  std::vector<std::pair<std::string, std::string>> writes;
};

const std::vector<Document>& documents() {
  static const std::vector<Document> table = {
      {"/SKILL.md", false, {}, "", "",
       {"/api/upload/config", "/api/upload/quick", "/api/upload/prepare", "Upload-Checksum: ", "/api/upload/complete",
        "/api/site/prepare", "/api/site/complete", "/manifest"}},
      {"/api/upload/docs", false, {}, "", "",
       {"/api/upload/config", "/parts/1", "/api/upload/status/", "/parts/2", "/api/upload/complete", "-X DELETE",
        "Upload-Checksum: ", "-X PATCH", "-I ", "Upload-Offset: $OFFSET", "Upload-Complete: $COMPLETE", "'?1'",
        "sequential.maxAppendSize"},
       false,
       {"video.mp4", "report.pdf", "stream.bin"}},
      {"/api/upload/password-docs", false,
       {{"https://files.example.com", "$LUMBRA_SERVER"}, {"FILE_ID", "$FILE_ID"},
        {"REPLACE-WITH-THE-PASSWORD", "$PASSWORD"}},
       "PASSWORD='horse battery 42'\n"
       "curl -fsS -F \"file=@report.pdf\" -F \"password=$PASSWORD\" \"$LUMBRA_SERVER/api/upload/quick\""
       "  # keep id as FILE_ID\n",
       "",
       {"X-Download-Password: "}},
      {"/api/upload/client-docs"},
      {.route = "/api/upload/queue-docs",
       .covers = {"/api/queues", "queue=$QUEUE", "/claim", "Queue-Receipt: $RECEIPT", "/renew", "/ack", "/release",
                  "-X PATCH \"$LUMBRA_SERVER/api/queues/$QUEUE\""},
       .keyed = true,
       .publishes = {"report.pdf"},
       .writes = {{"job.pdf", "report.pdf"}}},
      {"/api/mail/docs"},
      {"/llms.txt"},
      {"/cli"},
      {"/help", true},
      {"/developers", true},
      {"/guide", true},
      {"/guide/powershell", true},
      {"/guide/chat", true},
      {"/self-hosted", true, {}, "",
       "it downloads a server release archive, which a fresh server does not carry, and installs it with "
       "administrator rights"},
  };
  return table;
}

// The files the examples name, as a reader would have them.
const std::map<std::string, std::string>& exampleFiles() {
  static const std::map<std::string, std::string> files = {
      {"report.pdf", "%PDF-1.4\n" + test::patternBytes(48000, 7)},
      // More than one part of the default 10 MiB part size, less than two.
      {"video.mp4", test::patternBytes((10u << 20) + 123457, 11)},
      // More than three appends of the test server's limit.
      {"stream.bin", test::patternBytes(3 * kAppendLimit + 1001, 13)},
      {"site/index.html",
       "<!doctype html><title>report</title><link rel=\"stylesheet\" href=\"css/site.css\"><h1>Quarterly report</h1>\n"},
      {"site/css/site.css", "h1{color:#3868e8}\n"},
  };
  return files;
}

std::string fillIn(std::string text, const Document& doc) {
  for (const auto& [placeholder, value] : doc.fill) {
    for (size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size())) {
      text.replace(at, placeholder.size(), value);
    }
  }
  return text;
}

// A write to an upload session, which needs the session's Upload-Token or
// the owning API key.
bool writesToSession(const std::string& command) {
  if (command.find("/api/upload/complete") != std::string::npos) return true;
  const bool sessionURL = command.find("/api/upload/data/") != std::string::npos ||
                          command.find("/api/upload/session/") != std::string::npos;
  const bool writes = command.find(" -T ") != std::string::npos || command.find("-X PATCH") != std::string::npos ||
                      command.find("-X PUT") != std::string::npos || command.find("-X DELETE") != std::string::npos;
  return sessionURL && writes;
}

class Server {
 public:
  Server() {
    port_ = test::freePort();
    child_ = std::make_unique<test::Child>(
        std::vector<std::string>{kBin, "-no-init"},
        test::Env{{"LUMBRA_DATA_DIR", data_.path()},
                  {"LUMBRA_ADDR", "127.0.0.1:" + std::to_string(port_)},
                  {"LUMBRA_BASE_URL", origin()},
                  {"LUMBRA_ADMIN_TOKEN", kAdminToken},
                  {"LUMBRA_MAX_APPEND_SIZE", std::to_string(kAppendLimit)}});
    ready_ = child_->waitServing(port_, 60000);
  }
  bool ready() const { return ready_; }
  std::string err() { return child_->err(); }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  test::TempDir data_;
  uint16_t port_ = 0;
  std::unique_ptr<test::Child> child_;
  bool ready_ = false;
};

TEST(DocsExamples, EveryCurlExampleRunsAsWrittenAgainstTheServerThatServesIt) {
  Server server;
  ASSERT_TRUE(server.ready()) << server.err();
  const std::string base = server.origin();

  // An operator's API key, for the second reader.
  test::HttpRequest make;
  make.method = "POST";
  make.url = base + "/api/admin/api-keys";
  make.headers = {{"Authorization", "Bearer " + kAdminToken}, {"Content-Type", "application/json"}};
  make.body = R"({"name": "docs reader"})";
  auto made = test::http(make);
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string apiKey = json::parseFirst(made.body).value["apiKey"]["key"].get<std::string>();

  struct Caller {
    const char* name;
    std::string key;
  };
  for (const Caller& caller : {Caller{"anonymous", ""}, Caller{"with an API key", apiKey}}) {
    for (const Document& doc : documents()) {
      SCOPED_TRACE(std::string(caller.name) + " " + doc.route);
      auto served = test::httpGet(base + doc.route);
      ASSERT_EQ(served.status, 200);
      // The checksum form that the server refuses shows nowhere.
      EXPECT_EQ(served.body.find("Upload-Checksum: sha256="), std::string::npos);
      EXPECT_EQ(served.body.find("sha1="), std::string::npos);

      std::vector<Step> all;
      for (const auto& block : codeBlocks(served.body, doc.html)) {
        for (Step& s : steps(block)) all.push_back(std::move(s));
      }
      // Every curl command of the text is inside an example that runs.
      size_t commands = 0;
      for (const Step& s : all) commands += s.commands.size();
      EXPECT_EQ(static_cast<int>(commands), curlLines(served.body, doc.html));
      if (!doc.notRunnable.empty()) {
        EXPECT_FALSE(all.empty()) << "stale: the text has no curl example any more";
        continue;
      }
      EXPECT_TRUE(!all.empty() || doc.covers.empty()) << "the text has no example that runs " << doc.covers.front();
      if (all.empty() || (doc.keyed && caller.key.empty())) continue;

      test::TempDir work, control, home;
      for (const auto& [name, bytes] : exampleFiles()) {
        std::filesystem::create_directories(std::filesystem::path(work.file(name)).parent_path());
        test::writeFile(work.file(name), bytes);
      }
      Reader reader{work.path(), control.path(),
                    {{"PATH", "/usr/bin:/bin"}, {"HOME", home.path()}, {"LUMBRA_SERVER", base},
                     {"LUMBRA_API_KEY", caller.key}}};
      if (!doc.before.empty()) {
        for (const Step& s : steps(splitLines(doc.before))) {
          reader.run(s, "before " + doc.route);
          if (HasFatalFailure()) return;
        }
      }
      for (size_t i = 0; i < all.size(); i++) {
        Step step = all[i];
        step.text = fillIn(step.text, doc);
        for (std::string& command : step.commands) {
          command = fillIn(command, doc);
          EXPECT_TRUE(failsOnHTTPError(command)) << "without --fail an error answer looks like success:\n"
                                                 << command;
          if (writesToSession(command)) {
            EXPECT_TRUE(command.find("Upload-Token: $TOKEN") != std::string::npos ||
                        command.find("X-API-Key: ") != std::string::npos)
                << "a write to an upload session carries its Upload-Token:\n"
                << command;
          }
        }
        reader.run(step, doc.route + " example " + std::to_string(i + 1));
        if (HasFatalFailure()) return;
      }
      for (const std::string& what : doc.covers) {
        EXPECT_TRUE(std::any_of(reader.ran.begin(), reader.ran.end(),
                                [&](const std::string& t) { return t.find(what) != std::string::npos; }))
            << "no example runs " << what;
      }

      // The example files are as they were (a download into one of them
      // wrote the same bytes back), and what the examples wrote holds the
      // bytes it should.
      for (const auto& [name, bytes] : exampleFiles()) {
        EXPECT_TRUE(test::readFile(work.file(name)) == bytes) << name;
      }
      for (const auto& [written, from] : doc.writes) {
        EXPECT_TRUE(std::filesystem::exists(work.file(written))) << written;
        EXPECT_TRUE(test::readFile(work.file(written)) == exampleFiles().at(from)) << written;
      }
      std::set<std::string> published;
      // Every file that an example finished holds the bytes of an example
      // file; every site that one published serves the folder's files.
      for (const json::Ordered& answer : reader.answers) {
        // A file with a download password is the password example's own.
        if (answer.contains("downloadCount") && answer.contains("id") && !answer.value("passwordProtected", false)) {
          // A file of a queue is read with the key that owns the queue.
          test::HttpRequest get;
          get.url = base + "/raw/" + answer["id"].get<std::string>();
          if (answer.contains("queueId")) get.headers = {{"X-API-Key", caller.key}};
          auto raw = test::http(get);
          EXPECT_EQ(raw.status, 200) << answer.dump();
          auto file = std::find_if(exampleFiles().begin(), exampleFiles().end(),
                                   [&](const auto& f) { return f.second == raw.body; });
          EXPECT_TRUE(file != exampleFiles().end()) << "the file of " << answer.dump() << " holds none of the example files";
          if (file != exampleFiles().end()) published.insert(file->first);
        }
        if (answer.contains("siteUrl") && answer.contains("publishOrigin")) {
          const std::string site = answer["siteUrl"].get<std::string>();
          for (const auto& [name, bytes] : exampleFiles()) {
            if (!name.starts_with("site/")) continue;
            auto page = test::httpGet(site + name.substr(5));
            EXPECT_EQ(page.status, 200) << site << name;
            EXPECT_TRUE(page.body == bytes) << site << name;
          }
          auto entry = test::httpGet(answer["entryUrl"].get<std::string>());
          EXPECT_TRUE(entry.body == exampleFiles().at("site/index.html")) << answer.dump();
        }
      }
      for (const std::string& name : doc.publishes) {
        EXPECT_TRUE(published.contains(name)) << "no example published " << name;
      }
    }
  }
}

}  // namespace
}  // namespace lumbra
