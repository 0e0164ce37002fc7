// The lines a person types to kvcli: read with line editing (moving in the line, deleting
// words, Ctrl-A and Ctrl-E, ...) and a history that the up and down arrows walk, in memory
// for the session only. Built on libedit; without a terminal on standard input the lines are
// read as they come, without editing.
#ifndef KV_CLIENT_KVCLI_EDITOR_H_
#define KV_CLIENT_KVCLI_EDITOR_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct editline;  // libedit's EditLine
struct history;   // libedit's History

namespace kv::cli {

// Reads standard input and writes the prompt and the echo to standard output. While a line
// is read, SIGINT, SIGTERM and the other signals that end a program restore the terminal
// before they take effect. One per program; not movable (libedit keeps its address). Not
// thread-safe.
class LineEditor {
 public:
  // `program` names the program for libedit; `prompt` is shown before every line.
  LineEditor(const char* program, std::string prompt);
  LineEditor(const LineEditor&) = delete;
  LineEditor& operator=(const LineEditor&) = delete;
  ~LineEditor();

  // The next line, without its line feed; nothing at the end of the input (Ctrl-D on an
  // empty line) or when it cannot be read.
  std::optional<std::string> ReadLine();

  // Adds `line` to the history, unless it repeats the line before it.
  void Remember(std::string_view line);

 private:
  struct EditorCloser {
    void operator()(struct editline* editor) const;
  };
  struct HistoryCloser {
    void operator()(struct history* list) const;
  };

  static char* Prompt(struct editline* editor);

  std::string prompt_;
  std::unique_ptr<struct history, HistoryCloser> history_;
  // Declared after history_, so that it is ended before the history it uses.
  std::unique_ptr<struct editline, EditorCloser> editor_;
};

}  // namespace kv::cli

#endif  // KV_CLIENT_KVCLI_EDITOR_H_
