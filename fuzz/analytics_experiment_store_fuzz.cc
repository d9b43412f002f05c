// The experiment database as the experiment client may find it on disk: the input is the
// whole file. It opens or is refused; each table's fetch gives snapshots or says why; the
// start's automatic activation runs in its transaction, then stale deletion. The same bytes
// are also read as a Snapshot message: what makes a snapshot encodes and reads back the same,
// and is activated into the database when one opened.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "analytics/audiences/experiments/APMEDatabase.h"
#include "fuzz/fuzz_folder.h"
#include "fuzz/fuzz_input.h"
#include "platform/date.h"
#include "platform/files.h"

namespace {

std::filesystem::path makeFolder() { return fuzz::temporaryFolder("vilmo-fuzz-experiments"); }

std::set<std::int64_t> experimentIDs(const APMESnapshot& snapshot) {
  std::set<std::int64_t> ids;
  for (const auto& experiment : snapshot.experiments()) ids.insert(experiment->experimentID());
  return ids;
}

void fetchAll(APMEDatabase& database) {
  for (int table = 0; table < 3; ++table) {
    platform::ErrorPtr error;
    const auto snapshots = table == 0   ? database.fetchAllPendingSnapshots(&error)
                           : table == 1 ? database.fetchAllActivatedSnapshots(&error)
                                        : database.fetchAllLaunchedSnapshots(&error);
    fuzz::fuzzCheck(snapshots.has_value() || error != nullptr, "a failed fetch says why");
    if (!snapshots) continue;
    fuzz::fuzzCheck(snapshots->size() <= static_cast<std::size_t>(APMEDatabase::kTableLimit),
                    "a fetch stays within the table limit");
    for (const auto& snapshot : *snapshots) {
      fuzz::fuzzCheck(snapshot != nullptr && !snapshot->SDKName().empty(),
                      "a fetched snapshot has an SDK name");
    }
  }
}

void exerciseDatabase(APMEDatabase& database) {
  fetchAll(database);
  platform::ErrorPtr error;
  database.performTransaction(
      [&] { return database.activatePendingSnapshotsAutomatically(&error); });
  error = nullptr;
  const bool deleted = database.deleteStaleActivatedSnapshots(&error);
  fuzz::fuzzCheck(deleted || error != nullptr, "a failed stale deletion says why");
  if (deleted) {
    const double oldest =
        platform::Date::now().timeIntervalSince1970() - APMEDatabase::kStaleInterval;
    if (const auto activated = database.fetchAllActivatedSnapshots(nullptr)) {
      for (const auto& snapshot : *activated) {
        fuzz::fuzzCheck(snapshot->timestamp() > oldest, "no stale activated snapshot stays");
      }
    }
  }
  fetchAll(database);
}

// The bytes as a fetched Snapshot message: what makes a snapshot survives its own wire form.
void exerciseSnapshot(const std::uint8_t* data, std::size_t size, APMEDatabase* database) {
  const platform::Data bytes = fuzz::dataOf(data, size);
  const auto message = APMPBSnapshot::initWithBuffer(&bytes);
  if (!message) return;
  const auto snapshot = APMESnapshot::initWithProtobuf(*message);
  if (!snapshot) return;
  const auto proto = snapshot->proto();
  fuzz::fuzzCheck(proto != nullptr, "a snapshot makes its message");
  const auto encoded = proto->protoBuffer();
  fuzz::fuzzCheck(encoded.has_value(), "a snapshot's message encodes");
  const auto decoded = APMPBSnapshot::initWithBuffer(&*encoded);
  fuzz::fuzzCheck(decoded != nullptr, "a snapshot's encoding decodes");
  const auto again = APMESnapshot::initWithProtobuf(*decoded);
  fuzz::fuzzCheck(again != nullptr && again->SDKName() == snapshot->SDKName() &&
                      experimentIDs(*again) == experimentIDs(*snapshot),
                  "a snapshot reads back with its name and experiments");
  const auto copy = snapshot->copy();
  fuzz::fuzzCheck(copy != nullptr && experimentIDs(*copy) == experimentIDs(*snapshot),
                  "a copy keeps the experiments");

  if (database == nullptr) return;
  platform::ErrorPtr error;
  const bool activated = database->activateSnapshot(snapshot, 1, &error);
  fuzz::fuzzCheck(activated || error != nullptr, "a failed activation says why");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::filesystem::path folder = makeFolder();
  const std::filesystem::path path = folder / APMEDatabase::kFileName;
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  fuzz::fuzzCheck(platform::writeFileAtomically(path, fuzz::dataOf(data, size)),
                  "the database file is written");
  auto database = APMEDatabase::initWithPath(path.string());
  if (database) exerciseDatabase(*database);
  exerciseSnapshot(data, size, database.get());
  if (database) database->closeAndDelete();
  return 0;
}
