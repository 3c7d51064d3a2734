// Crash-safe file writes. Every store that must survive a crash goes the same
// way: the data is written to "<path>.tmp" and flushed to the disk, the file
// is renamed over the target, and the folder holding it is flushed so that
// the rename itself is on the disk.
#pragma once
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// Writes `size` bytes to `path` atomically. On failure returns false, leaves
// any previous file untouched, removes the temporary file and, when `error`
// is given, stores a one-line reason.
bool write_file_atomic(const std::filesystem::path& path, const void* data, size_t size,
                       std::string* error = nullptr);
inline bool write_file_atomic(const std::filesystem::path& path, std::string_view text,
                              std::string* error = nullptr) {
  return write_file_atomic(path, text.data(), text.size(), error);
}

// The steps, for stores that write the temporary file themselves or publish
// several files in an order of their own.

// Creates the temporary file `tmp` of a durable write, new: a regular file
// left at that name by a write cut short (or created there meanwhile by
// another program writing the same file) is removed first; anything else
// there (a named pipe, a symbolic link, a folder, a socket or device) is
// refused and left as it is. The open follows no link and never waits.
// Returns the descriptor (writes to it block as usual), or -1 with a reason
// that names `tmp` in `error` ("cannot create <tmp>: a named pipe is in its
// place", or the system's text).
int create_temp_file(const std::filesystem::path& tmp, std::string* error = nullptr);
// The same, opened for writing through stdio ("wb"); null on failure.
std::FILE* create_temp_stdio(const std::filesystem::path& tmp, std::string* error = nullptr);
// The same steps without a message, safe in a signal handler: -1 with errno
// set (EEXIST when something other than a regular file is at the name).
int open_temp_fd(const char* tmp);
// What stands at `tmp` when it is not a regular file ("a named pipe", "a
// symbolic link", "a folder", ...), or null; safe in a signal handler.
const char* temp_name_taken_by(const char* tmp);

// Writes `size` bytes to `tmp` (created new by create_temp_file) and flushes
// it to the disk. On failure removes the file it created and returns false with
// a reason in `error`.
bool write_flushed_file(const std::filesystem::path& tmp, const void* data, size_t size,
                        std::string* error = nullptr);
// Flushes a file written through stdio to the disk and closes it; false when
// any step failed (the file is closed in every case).
bool finish_file(std::FILE* f);
// Renames `from` (a file or a folder) over `to` and flushes the folder that
// holds `to`. False with a reason in `error` when the rename fails; `from`
// is then left where it is.
bool rename_durable(const std::filesystem::path& from, const std::filesystem::path& to,
                    std::string* error = nullptr);
// Flushes a folder's entries (files created, renamed or removed in it).
bool flush_folder(const std::filesystem::path& dir);
// Creates `dir` with every missing folder above it (as
// std::filesystem::create_directories does) and flushes what it created:
// each new folder and the folder that holds it, up to the first folder that
// already existed, so that a durable write into `dir` keeps its folders
// after a power loss. False with a reason in `error` when a folder cannot be
// created or `dir` is no folder (errno then tells why); an existing `dir` is
// fine (nothing is flushed then).
bool create_folders_durable(const std::filesystem::path& dir, std::string* error = nullptr);
// Flushes every file and folder under `root`, and `root` itself, to the disk
// (a folder tree built in place before it is renamed into view).
bool flush_tree(const std::filesystem::path& root);

// Tests: called with the path of every file or folder flushed to the disk
// (null: none).
void set_flush_hook_for_test(void (*hook)(const std::filesystem::path& flushed));

}  // namespace platform
