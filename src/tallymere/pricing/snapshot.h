// The price snapshot: AWS on-demand list prices by kind, region and variant, read from the
// JSON file that ships with tallymere (data/price-snapshot.json; format in data/README.md).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tallymere/base/datetime.h"
#include "tallymere/base/json.h"

namespace tallymere::pricing {

// Environment variable that names the snapshot file to read instead of the bundled one.
inline constexpr const char* PRICE_SNAPSHOT_ENV = "TALLYMERE_PRICE_SNAPSHOT";

// Past this many days at scan time, a snapshot's prices are likely out of date.
inline constexpr int STALE_SNAPSHOT_DAYS = 180;

// The variant of a kind that has only one price (a NAT gateway, a GB of snapshot storage).
inline constexpr std::string_view DEFAULT_VARIANT = "_default";

// The file the default loader reads: $TALLYMERE_PRICE_SNAPSHOT when set and not empty, else
// data/price-snapshot.json of the build or install tree this module belongs to
// ("<module folder>/../../data/price-snapshot.json").
std::string default_snapshot_path();

// An immutable set of prices; one loader may serve many threads at once.
class SnapshotLoader {
 public:
  // Reads default_snapshot_path().
  SnapshotLoader();
  // Reads the file at `path`. Throws IoError when it cannot be read and ValueError when it
  // is no price snapshot, both naming the path (and the field at fault).
  explicit SnapshotLoader(const std::string& path);
  // From a parsed snapshot document; `source` names it in error messages.
  static SnapshotLoader from_json(const Json& document, const std::string& source = "<memory>");

  // The list price of one unit of `kind` in `region` (per hour or per month, see unit_is_hourly),
  // in the snapshot's currency; nullopt when the snapshot has no such price.
  std::optional<double> get_price(std::string_view kind, std::string_view region,
                                  std::string_view variant = DEFAULT_VARIANT) const;
  // True when the kind is priced by the hour, false when by the month; nullopt for an
  // unknown kind.
  std::optional<bool> unit_is_hourly(std::string_view kind) const;

  // The hourly price of one Bedrock model unit of provisioned throughput for the model
  // (bare identifier), the commitment term as Bedrock names it ("NoCommitment", "OneMonth",
  // "SixMonths") and the region; nullopt when the snapshot has none.
  std::optional<double> get_bedrock_pt_price(std::string_view model_id,
                                             std::string_view commitment_duration,
                                             std::string_view region) const;
  // Whole days from the Bedrock prices' date to now (injectable clock); nullopt when the
  // snapshot has no Bedrock prices.
  std::optional<int> bedrock_snapshot_age_days() const;

  // Whole days from the snapshot's date to `at` (negative before it).
  int age_days(const base::DateTime& at) const;
  // Logs one warning when the snapshot is more than STALE_SNAPSHOT_DAYS days old at
  // `scan_time`, naming its date and how to supply a newer one. The host calls it once per
  // scan.
  void warn_if_stale(const base::DateTime& scan_time) const;

  const std::string& snapshot_date() const { return snapshot_date_; }
  const std::string& currency() const { return currency_; }
  const std::string& source() const { return source_; }

 private:
  // region -> variant -> price
  using RegionPrices =
      std::map<std::string, std::map<std::string, double, std::less<>>, std::less<>>;
  struct Kind {
    bool hourly = true;
    RegionPrices regions;
  };

  struct Parsed {};
  SnapshotLoader(Parsed, const Json& document, std::string source);

  std::string source_;
  std::string snapshot_date_;
  std::string currency_;
  std::map<std::string, Kind, std::less<>> kinds_;
  std::optional<std::string> bedrock_date_;
  // region -> model -> commitment term -> price
  std::map<std::string,
           std::map<std::string, std::map<std::string, double, std::less<>>, std::less<>>,
           std::less<>>
      bedrock_;
};

// The loader of default_snapshot_path(), read once per process and shared by every module
// that prices from it (the estimator and the rules). Created under a lock on first use; a read
// that fails is not remembered, so the next call tries again; a new path (the environment
// changed) is read anew. Throws what SnapshotLoader() throws.
std::shared_ptr<const SnapshotLoader> shared_snapshot();
// Forgets the shared loader, so the next use reads the file again (tests).
void reset_shared_snapshot();

// A module's handle on the shared snapshot.
class LazySnapshot {
 public:
  // shared_snapshot().
  std::shared_ptr<const SnapshotLoader> get() { return shared_snapshot(); }
  // reset_shared_snapshot(): every module then reads the snapshot again (tests).
  void reset() { reset_shared_snapshot(); }
};

}  // namespace tallymere::pricing
