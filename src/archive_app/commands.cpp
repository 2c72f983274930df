// What the subcommands' runs share: the error and conflict lines, and the shard check.
#include "archive_app/commands.h"

namespace perpsweep::archive_app {

void reportError(const CommandIO& io, const std::string& text) {
  std::fprintf(io.err, "perpsweep-archive: %s\n", escapeControls(text).c_str());
}

int exitWith(const CommandIO& io, int status, const std::string& text) {
  reportError(io, text);
  return status;
}

void reportConflicts(const CommandIO& io, const std::vector<std::string>& conflicts) {
  for (const std::string& c : conflicts)
    std::fprintf(io.err, "conflict: %s\n", escapeControls(c).c_str());
}

Status checkShard(int64_t shard, int64_t shards) {
  if (shards > 1 && (shard < 0 || shard >= shards))
    return Status::Error("--shard must be from 0 to " + std::to_string(shards - 1));
  return {};
}

}  // namespace perpsweep::archive_app
