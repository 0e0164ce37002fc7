// kvexport [--data-dir DIR] [--format xml|json|csv] [sets [output]]: writes the export
// document of what the store in DIR (default ServerData, below the working directory) has
// answered: its record files and its journal (JournalExport, store/journal_export.h), to
// `output` or to standard output, in the store's own XML (the default) or as JSON or CSV
// (ExportWriter, store/record_export.h, gives each byte by byte). A set's
// pairs are those of its record file without the lines of keys the journal writes in that set,
// then the journal's puts of the set: the document the record files give once the checkpoints
// are made. Without a journal it is the document of the record files (ExportWriter).
//
// - `sets`, a positive integer, names the sets 0 to sets - 1. Without it, the sets are those up
//   to the highest one that has a record file in DIR or a write in its journal (none: the
//   document holds no pair). Record files and journaled writes of sets beyond a given `sets`
//   are left out, which a note on standard error says.
// - Everything is opened read-only, the journal's segments are read first and then the record
//   files are opened as ExportFile gives them, so it may run beside a live server: it never
//   shows a line or a journal record that is still being written, holds up none, and misses
//   no write that was answered before it started. A damaged journal record that is not at the
//   end of the newest segment ends the journal as the server's start-up would; a note on
//   standard error names what was left out.
// - Every segment and record file is opened before the first byte of the document is written.
//   A missing DIR, or a segment or record file that is there but cannot be opened or read (a
//   directory, no permission, an I/O error), is an error: one line on standard error names the
//   path and the system's error text, and the status is 1.
// - `output` is written under the name output + ".tmp" (made afresh, nothing at that name is
//   followed) and renamed over `output` once it is whole and on disk; on failure it is removed
//   and `output` stays as it was. A symlink `output` keeps pointing where it did, at the new
//   document (written beside the file it points to); an `output` that exists and is not a
//   regular file (a FIFO, a device) is written in place. An `output` that names a record file
//   of DIR is refused (status 1).
// - Standard output cannot be taken back: an error found while opening leaves it empty, but a
//   read error after the writing began (an I/O error) leaves the document there unfinished,
//   without its closing tag.
// - CSV has no closing mark: on standard output only the exit status tells an unfinished one.
// Exit status 0 when the document is written, 1 on an error above or when the document cannot
// be written, 2 for a bad command line (an unknown format among them; usage on standard error);
// --help prints the usage on standard output.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/failure.h"
#include "base/file.h"
#include "base/text.h"
#include "store/file_names.h"
#include "store/journal_export.h"
#include "store/record_export.h"
#include "store/record_store.h"

namespace {

constexpr std::string_view kUsage =
    "usage: kvexport [--data-dir DIR] [--format xml|json|csv] [sets [output]]\n";
constexpr std::string_view kHelp =
    "Writes every record of the store in DIR (default ServerData), its record files and its\n"
    "journal, as one document, to output or to standard output. sets: how many sets to\n"
    "export; by default one more than the highest set that has a record file or a journaled\n"
    "write. It only reads, and may run beside the server.\n"
    "--format: xml (the default), the store's own, with keys and values unescaped; json, a\n"
    "JSON array of {\"key\": ..., \"value\": ...}, one pair per line, where a key or value\n"
    "that is not UTF-8 is {\"base64\": \"...\"}; csv, RFC 4180 with a key,value header,\n"
    "every field quoted and its bytes as they are.\n"
    "Exit status: 0 written; 1 the directory or a record file could not be read, or the\n"
    "document could not be written; 2 a bad command line.\n";

void Print(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
}

// One line on standard error: what could not be done, the path, the system's error text.
void PrintError(std::string_view what, std::string_view path, int error) {
  std::fprintf(stderr, "kvexport: %.*s %.*s: %s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(path.size()), path.data(), std::strerror(error));
}

struct Options {
  std::string data_dir = std::string(kv::kDefaultDataDir);
  kv::ExportFormat format = kv::ExportFormat::kXml;
  std::optional<int> sets;
  std::optional<std::string> output;
  bool help = false;
};

// `text` as a count of sets: decimal digits only, 1 to INT_MAX.
std::optional<int> ParseSets(std::string_view text) {
  const std::optional<int> sets = kv::ParseDecimal<int>(text);
  if (!sets || *sets < 1) return std::nullopt;
  return sets;
}

// The format named `name`: "xml", "json" or "csv".
std::optional<kv::ExportFormat> ParseFormat(std::string_view name) {
  if (name == "xml") return kv::ExportFormat::kXml;
  if (name == "json") return kv::ExportFormat::kJson;
  if (name == "csv") return kv::ExportFormat::kCsv;
  return std::nullopt;
}

// The command line; nullopt once what is wrong with it and the usage are on standard error.
// An argument that begins with "--" is an option, wherever it stands.
std::optional<Options> ParseCommandLine(int argc, char** argv) {
  Options options;
  std::vector<std::string_view> positional;
  auto bad = [](std::string_view problem) -> std::optional<Options> {
    std::fprintf(stderr, "kvexport: %.*s\n", static_cast<int>(problem.size()), problem.data());
    Print(stderr, kUsage);
    return std::nullopt;
  };
  std::optional<std::string_view> format;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help") {
      options.help = true;
    } else if (arg == "--data-dir") {
      if (i + 1 == argc) return bad("--data-dir needs a directory");
      options.data_dir = argv[++i];
    } else if (arg.starts_with("--data-dir=")) {
      options.data_dir = arg.substr(std::string_view("--data-dir=").size());
    } else if (arg == "--format") {
      if (i + 1 == argc) return bad("--format needs xml, json or csv");
      format = argv[++i];
    } else if (arg.starts_with("--format=")) {
      format = arg.substr(std::string_view("--format=").size());
    } else if (arg.starts_with("--")) {
      return bad("unknown option " + std::string(arg));
    } else {
      positional.push_back(arg);
    }
  }
  if (options.help) return options;
  if (options.data_dir.empty()) return bad("--data-dir needs a directory");
  if (format) {
    const std::optional<kv::ExportFormat> named = ParseFormat(*format);
    if (!named) {
      return bad("unknown format \"" + std::string(*format) + "\": xml, json or csv");
    }
    options.format = *named;
  }
  if (positional.size() > 2) return bad("too many arguments");
  if (!positional.empty()) {
    options.sets = ParseSets(positional[0]);
    if (!options.sets) {
      return bad("sets must be a positive integer, not \"" + std::string(positional[0]) + "\"");
    }
  }
  if (positional.size() == 2) options.output = std::string(positional[1]);
  return options;
}

// Every segment and record file stays open until the document is written: as many descriptors
// as files.
void RaiseDescriptorLimit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// What the document is made of: the record files of the sets below `sets`, and the journal;
// and its form.
struct Sources {
  std::vector<kv::ExportSource> files;
  kv::JournalExport journal;
  int sets = 0;
  kv::ExportFormat format = kv::ExportFormat::kXml;
};

// The document of `sources` on `fd`, which `output_name` names in errors. False once the error
// is on standard error.
bool WriteDocument(const Sources& sources, int fd, std::string_view output_name) {
  kv::ExportWriter out(fd, sources.format);
  const kv::ExportFile* failed = nullptr;
  if (!kv::AddExportSets(out, sources.files, sources.journal, sources.sets, failed)) {
    PrintError("cannot read", failed->path(), errno);
    return false;
  }
  if (!out.Finish()) {
    PrintError("could not write the export to", output_name, errno);
    return false;
  }
  return true;
}

// A new file under a temporary name, removed when destroyed unless it has been renamed into
// place.
class PendingFile {
 public:
  PendingFile(std::string path, kv::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  ~PendingFile() {
    if (fd_.valid()) ::unlink(path_.c_str());
  }
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  int fd() const { return fd_.get(); }

  // Puts the file on disk and renames it to `target`. False, with errno set, if it could not;
  // the file is then still removed when destroyed.
  bool Commit(const std::string& target) {
    if (::fsync(fd_.get()) != 0 || std::rename(path_.c_str(), target.c_str()) != 0) return false;
    fd_.reset();
    return true;
  }

 private:
  std::string path_;
  kv::UniqueFd fd_;
};

// Whether `path` names a file in the directory `data_dir` holds (by whatever path) whose name
// is that of a record file, there yet or not.
bool IsRecordFileOf(const std::filesystem::path& path, const kv::Directory& data_dir) {
  if (!kv::RecordFileSet(path.filename().native())) return false;
  const std::string parent = path.has_parent_path() ? path.parent_path().string() : ".";
  struct stat in, data;
  return ::stat(parent.c_str(), &in) == 0 && data_dir.fd() >= 0 &&
         ::fstat(data_dir.fd(), &data) == 0 && in.st_dev == data.st_dev &&
         in.st_ino == data.st_ino;
}

bool WriteToFile(const Sources& sources, const std::string& output,
                 const kv::Directory& data_dir) {
  struct stat st;
  const bool exists = ::stat(output.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) {
    // A FIFO or a device has no contents to replace; a directory fails to open.
    const kv::UniqueFd fd = kv::OpenFile(output, O_WRONLY | O_NOCTTY);
    if (!fd.valid()) {
      PrintError("could not write the export to", output, errno);
      return false;
    }
    return WriteDocument(sources, fd.get(), output);
  }

  // The document replaces the file that a symlink points to, and the link stays.
  std::string target = output;
  std::error_code error;
  if (std::filesystem::is_symlink(output, error)) {
    const std::filesystem::path resolved = std::filesystem::canonical(output, error);
    if (!error) target = resolved.string();
  }
  // The server would read the document as records.
  if (IsRecordFileOf(target, data_dir)) {
    std::fprintf(stderr, "kvexport: will not write the export to %s, a record file of %s\n",
                 output.c_str(), data_dir.path().c_str());
    return false;
  }
  const std::string temp = target + ".tmp";
  kv::UniqueFd fd = kv::MakeFreshFile(temp);
  if (!fd.valid()) {
    PrintError("could not write the export to", output, errno);
    return false;
  }
  PendingFile pending(temp, std::move(fd));
  // A file that is replaced keeps its permissions.
  if (exists) ::fchmod(pending.fd(), st.st_mode & 07777);
  if (!WriteDocument(sources, pending.fd(), output)) return false;
  if (!pending.Commit(target)) {
    PrintError("could not write the export to", output, errno);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> options = ParseCommandLine(argc, argv);
  if (!options) return 2;
  if (options->help) {
    Print(stdout, kUsage);
    Print(stdout, kHelp);
    return 0;
  }
  RaiseDescriptorLimit();
  kv::SetFailureSink(kv::PrintFailure);

  // Opened once: every file is read through it, whatever is renamed or re-pointed meanwhile.
  const kv::Directory data_dir(options->data_dir);
  if (data_dir.fd() < 0) {
    PrintError("cannot read", options->data_dir, errno);
    return 1;
  }
  // The journal before the record files: a write that a checkpoint moves from the one to the
  // other meanwhile is read from the journal.
  Sources sources;
  std::string failed_path;
  std::vector<std::string> notes;
  std::optional<kv::JournalExport> journal =
      kv::JournalExport::Read(data_dir, failed_path, notes);
  if (!journal) {
    PrintError("cannot read", failed_path, errno);
    return 1;
  }
  sources.journal = std::move(*journal);
  for (const std::string& note : notes) std::fprintf(stderr, "kvexport: note: %s\n", note.c_str());

  const std::optional<std::vector<int>> present = kv::ListRecordSets(data_dir);
  if (!present) {
    PrintError("cannot read", options->data_dir, errno);
    return 1;
  }
  const std::vector<int> written = sources.journal.sets();
  const int highest = std::max(present->empty() ? -1 : present->back(),
                               written.empty() ? -1 : written.back());
  const int sets = options->sets.value_or(highest + 1);
  sources.sets = sets;
  sources.format = options->format;

  int left_out = 0;
  for (const int set : *present) {
    if (set >= sets) {
      ++left_out;
      continue;
    }
    std::optional<kv::ExportFile> file = kv::ExportFile::Open(data_dir, kv::RecordFileName(set));
    if (!file && errno == ENOENT) continue;  // gone since the listing, or a dangling symlink
    if (!file) {
      PrintError("cannot read", data_dir.PathOf(kv::RecordFileName(set)), errno);
      return 1;
    }
    sources.files.push_back({.set = set, .file = std::move(*file)});
  }
  if (left_out > 0) {
    std::fprintf(stderr,
                 "kvexport: note: exporting sets 0 to %d leaves out %d record file%s, up to %s\n",
                 sets - 1, left_out, left_out == 1 ? "" : "s",
                 data_dir.PathOf(kv::RecordFileName(present->back())).c_str());
  }
  if (const std::size_t beyond = sources.journal.WritesFrom(sets); beyond > 0) {
    std::fprintf(stderr,
                 "kvexport: note: exporting sets 0 to %d leaves out %zu journaled write%s, of "
                 "sets up to %d\n",
                 sets - 1, beyond, beyond == 1 ? "" : "s", written.back());
  }

  const bool written_out = options->output
                               ? WriteToFile(sources, *options->output, data_dir)
                               : WriteDocument(sources, STDOUT_FILENO, "standard output");
  return written_out ? 0 : 1;
}
