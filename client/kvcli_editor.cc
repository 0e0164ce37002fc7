// kvcli's line editor on libedit: the editor, its in-memory history and its prompt.
#include "client/kvcli_editor.h"

#include <histedit.h>

#include <cerrno>
#include <cstdio>
#include <utility>

namespace kv::cli {
namespace {

// Lines the history keeps; older ones are dropped.
constexpr int kHistoryLines = 1000;

}  // namespace

void LineEditor::EditorCloser::operator()(EditLine* editor) const { el_end(editor); }

void LineEditor::HistoryCloser::operator()(History* list) const { history_end(list); }

char* LineEditor::Prompt(EditLine* editor) {
  void* data = nullptr;
  el_get(editor, EL_CLIENTDATA, &data);
  return static_cast<LineEditor*>(data)->prompt_.data();
}

LineEditor::LineEditor(const char* program, std::string prompt)
    : prompt_(std::move(prompt)),
      history_(history_init()),
      editor_(el_init(program, stdin, stdout, stderr)) {
  if (history_) {
    HistEvent event;
    history(history_.get(), &event, H_SETSIZE, kHistoryLines);
    history(history_.get(), &event, H_SETUNIQUE, 1);
  }
  if (!editor_) return;
  el_set(editor_.get(), EL_CLIENTDATA, this);
  el_set(editor_.get(), EL_PROMPT, &LineEditor::Prompt);
  el_set(editor_.get(), EL_EDITOR, "emacs");
  el_set(editor_.get(), EL_SIGNAL, 1);
  if (history_) el_set(editor_.get(), EL_HIST, &::history, history_.get());
}

LineEditor::~LineEditor() = default;

std::optional<std::string> LineEditor::ReadLine() {
  if (!editor_) return std::nullopt;
  for (;;) {
    int count = 0;
    const char* line = el_gets(editor_.get(), &count);
    if (line == nullptr || count <= 0) {
      // A signal that does not end the program (a window resize) interrupts the read.
      if (count < 0 && errno == EINTR) continue;
      return std::nullopt;
    }
    std::string text(line, static_cast<std::size_t>(count));
    if (text.ends_with('\n')) text.pop_back();
    return text;
  }
}

void LineEditor::Remember(std::string_view line) {
  if (!history_) return;
  HistEvent event;
  const std::string text(line);
  history(history_.get(), &event, H_ENTER, text.c_str());
}

}  // namespace kv::cli
