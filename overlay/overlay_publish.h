// Publication of modules a compile run announces: prepared (checked and
// loaded) off the main thread, then registered on the main thread. Only
// regular files that lie inside the overlay cache root, after every link is
// resolved, are ever loaded.
#pragma once

namespace platform {
struct SharedLibrary;
}

struct OverlayPreparedModule {
  platform::SharedLibrary* library;
  char path[768];  // the module's final path
};

// Resolves the path, checks it lies inside the cache root and names a module
// file, opens it without following a final link, checks the opened file's
// final path again and loads it; refuses when the file at the path was
// replaced meanwhile (device and inode compared before and after the load).
// Null when refused, the loader is inactive or the cache root does not
// canonicalize (the one refusal with a message). Safe off the main thread.
OverlayPreparedModule* overlay_loader_prepare_published(const char* path);
// Main thread: registers a prepared module; the number of functions
// registered (> 0), or 0 or less when refused (loads frozen, re-simulating,
// the loader inactive, an empty path, the path no longer inside the root or
// not a module name, already loaded, 4,096 paths loaded). Always consumes
// the record.
int overlay_loader_commit_published(OverlayPreparedModule* m);
// Releases a record that will not be committed (null is ignored).
void overlay_loader_discard_prepared(OverlayPreparedModule* m);
