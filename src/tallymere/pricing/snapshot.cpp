/*
 * Reads a price snapshot from JSON into nested maps and answers price lookups from them. Loading
 * from a file and from a document in memory end in the same constructor, which checks the fields
 * as it copies them and throws at the first bad one, so a loader that exists has been read to the
 * end. The file is the one named by the environment or else the bundled one. A copy shared by the
 * process sits behind a mutex and is loaded again when that path changes.
 */
#include "tallymere/pricing/snapshot.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "tallymere/base/clock.h"
#include "tallymere/base/datetime.h"
#include "tallymere/base/errors.h"
#include "tallymere/base/files.h"
#include "tallymere/base/log.h"
#include "tallymere/base/modules.h"

namespace tallymere::pricing {
namespace {

namespace fs = std::filesystem;

// The folder of the library that holds this code.
std::string own_dir() {
  // The address of this very function identifies the library it was loaded from, so the result
  // does not depend on the working directory.
  return fs::path(modules::library_path(reinterpret_cast<const void*>(&own_dir)))
      .parent_path()
      .string();
}

std::string read_snapshot_file(const std::string& path) {
  std::error_code ec;
  // The error_code overload returns false instead of throwing, so a missing file, a folder and an
  // inaccessible path end in the same IoError.
  if (!fs::is_regular_file(path, ec)) throw IoError("price snapshot " + path + ": no such file");
  auto text = base::read_file(path);
  if (!text) throw IoError("price snapshot " + path + ": cannot be read");
  return *text;
}

// Reads a snapshot document, naming the source and the field at fault in every error.
class Reader {
 public:
  explicit Reader(const std::string& source) : source_(source) {}

  // Does not return, so the methods below can use their iterator right after a check.
  [[noreturn]] void fail(const std::string& field, const std::string& problem) const {
    throw ValueError("price snapshot " + source_ + ": " + field + " " + problem);
  }

  // key is looked up in parent, while field is the full dotted path for messages, such as
  // kinds.x.prices. The reference returned points into parent.
  const Json& object(const Json& parent, const std::string& key, const std::string& field) const {
    auto it = parent.find(key);
    if (it == parent.end()) fail(field, "is missing");
    if (!it->is_object()) fail(field, "must be an object");
    return *it;
  }

  std::string text(const Json& parent, const std::string& key, const std::string& field) const {
    auto it = parent.find(key);
    if (it == parent.end()) fail(field, "is missing");
    if (!it->is_string()) fail(field, "must be a text");
    return it->get<std::string>();
  }

  std::string date(const Json& parent, const std::string& key, const std::string& field) const {
    std::string value = text(parent, key, field);
    // The length test rules out texts with a time part, as YYYY-MM-DD has ten characters. The
    // parse then refuses impossible dates.
    if (value.size() != 10 || !base::DateTime::try_parse_iso(value))
      fail(field, "must be a date YYYY-MM-DD");
    return value;
  }

  double price(const Json& value, const std::string& field) const {
    // The type is tested first because the conversions after it need a number. A price of 0 is
    // valid.
    if (!value.is_number() || !std::isfinite(value.get<double>()) || value.get<double>() < 0)
      fail(field, "must be a number of 0 or more");
    return value.get<double>();
  }

  // "per": "hour" or "month".
  bool hourly(const Json& parent, const std::string& field) const {
    std::string per = text(parent, "per", field + ".per");
    if (per != "hour" && per != "month") fail(field + ".per", "must be \"hour\" or \"month\"");
    return per == "hour";
  }

 private:
  // A reference, not a copy: the source text must outlive the reader.
  const std::string& source_;
};

}  // namespace

std::string default_snapshot_path() {
  // Read on each call, so a change to the variable takes effect later in the process. An empty
  // variable counts as unset.
  if (const char* env = std::getenv(PRICE_SNAPSHOT_ENV); env != nullptr && *env != '\0') return env;
  // Worked out once. The ".." parts are folded in the text of the path: a library in /opt/a/b
  // gives /opt/data/price-snapshot.json.
  static const std::string bundled =
      (fs::path(own_dir()) / ".." / ".." / "data" / "price-snapshot.json")
          .lexically_normal()
          .string();
  return bundled;
}

SnapshotLoader::SnapshotLoader() : SnapshotLoader(default_snapshot_path()) {}

// The lambda reads and parses the file while the arguments for the other constructor are being
// prepared. A ValueError from the parser gets the path added, since the parser knows only the
// text.
SnapshotLoader::SnapshotLoader(const std::string& path)
    : SnapshotLoader(
          Parsed{},
          [&] {
            try {
              return base::parse_json(read_snapshot_file(path));
            } catch (const ValueError& e) {
              throw ValueError("price snapshot " + path + ": not JSON: " + e.what());
            }
          }(),
          path) {}

// The source is a label for error messages and the stale warning; no file is opened.
SnapshotLoader SnapshotLoader::from_json(const Json& document, const std::string& source) {
  return SnapshotLoader(Parsed{}, document, source);
}

SnapshotLoader::SnapshotLoader(Parsed, const Json& document, std::string source)
    : source_(std::move(source)) {
  // Must take the member: the parameter of almost the same name has been moved from by now.
  Reader read(source_);
  if (!document.is_object()) read.fail("the document", "must be an object");
  snapshot_date_ = read.date(document, "snapshot_date", "snapshot_date");
  currency_ = read.text(document, "currency", "currency");

  for (const auto& [kind_name, kind] : read.object(document, "kinds", "kinds").items()) {
    const std::string field = "kinds." + kind_name;
    if (!kind.is_object()) read.fail(field, "must be an object");
    // The entry is created before its fields are checked. A later failure throws out of the
    // constructor, so a half-filled entry is never seen.
    Kind& entry = kinds_[kind_name];
    entry.hourly = read.hourly(kind, field);
    for (const auto& [region, variants] : read.object(kind, "prices", field + ".prices").items()) {
      const std::string region_field = field + ".prices." + region;
      if (!variants.is_object()) read.fail(region_field, "must be an object");
      auto& prices = entry.regions[region];
      for (const auto& [variant, price] : variants.items())
        prices[variant] = read.price(price, region_field + "." + variant);
    }
  }

  // This section may be absent. Its date then stays unset, and lookups and the age both answer
  // nullopt.
  auto bedrock = document.find("bedrock_provisioned_throughput");
  if (bedrock == document.end()) return;
  const std::string field = "bedrock_provisioned_throughput";
  if (!bedrock->is_object()) read.fail(field, "must be an object");
  bedrock_date_ = read.date(*bedrock, "snapshot_date", field + ".snapshot_date");
  // Only hourly prices are accepted here, so a price can be returned without its unit.
  if (!read.hourly(*bedrock, field)) read.fail(field + ".per", "must be \"hour\"");
  for (const auto& [region, models] : read.object(*bedrock, "prices", field + ".prices").items()) {
    const std::string region_field = field + ".prices." + region;
    if (!models.is_object()) read.fail(region_field, "must be an object");
    for (const auto& [model, terms] : models.items()) {
      const std::string model_field = region_field + "." + model;
      if (!terms.is_object()) read.fail(model_field, "must be an object");
      for (const auto& [term, price] : terms.items())
        bedrock_[region][model][term] = read.price(price, model_field + "." + term);
    }
  }
}

// Goes from kind to region to variant and gives nullopt at the first level that misses. That
// differs from 0.0, which is a price found in the snapshot.
std::optional<double> SnapshotLoader::get_price(std::string_view kind, std::string_view region,
                                                std::string_view variant) const {
  auto k = kinds_.find(kind);
  if (k == kinds_.end()) return std::nullopt;
  auto r = k->second.regions.find(region);
  if (r == k->second.regions.end()) return std::nullopt;
  auto v = r->second.find(variant);
  if (v == r->second.end()) return std::nullopt;
  return v->second;
}

// nullopt means an unknown kind; false means a price per month.
std::optional<bool> SnapshotLoader::unit_is_hourly(std::string_view kind) const {
  auto k = kinds_.find(kind);
  if (k == kinds_.end()) return std::nullopt;
  return k->second.hourly;
}

// The map is nested by region, model and term, which is not the order of the arguments.
std::optional<double> SnapshotLoader::get_bedrock_pt_price(std::string_view model_id,
                                                           std::string_view commitment_duration,
                                                           std::string_view region) const {
  auto r = bedrock_.find(region);
  if (r == bedrock_.end()) return std::nullopt;
  auto m = r->second.find(model_id);
  if (m == r->second.end()) return std::nullopt;
  auto t = m->second.find(commitment_duration);
  if (t == m->second.end()) return std::nullopt;
  return t->second;
}

namespace {

const base::Logger logger("tallymere.pricing.snapshot");

// Rounds down, also below zero: 36 hours after the date count as 1 day, and one hour before it as
// -1, where a plain cast would give 0.
int whole_days(const std::string& date, const base::DateTime& at) {
  const base::Duration age = at - base::DateTime::parse_iso(date);
  return static_cast<int>(std::floor(base::total_seconds(age) / 86400.0));
}

}  // namespace

// The section has a date of its own and is measured against the current clock, unlike age_days,
// where the caller gives the time.
std::optional<int> SnapshotLoader::bedrock_snapshot_age_days() const {
  if (!bedrock_date_) return std::nullopt;
  return whole_days(*bedrock_date_, base::now_utc());
}

int SnapshotLoader::age_days(const base::DateTime& at) const {
  return whole_days(snapshot_date_, at);
}

void SnapshotLoader::warn_if_stale(const base::DateTime& scan_time) const {
  const int age = age_days(scan_time);
  // An age equal to the limit does not warn yet, nor does a snapshot dated after the scan, whose
  // age is negative.
  if (age > STALE_SNAPSHOT_DAYS)
    logger.warning(
        "The price snapshot %s is dated %s, %d days before this scan: its prices may be out of "
        "date. Point TALLYMERE_PRICE_SNAPSHOT at a newer snapshot (see Prices in the README)",
        source_, snapshot_date_, age);
}

namespace {

// path records where loader was read from; the two change together under mutex.
struct SharedSnapshot {
  std::mutex mutex;
  std::string path;
  std::shared_ptr<const SnapshotLoader> loader;
};

// Built on first use, so it is ready even when called during the start-up of other static objects.
SharedSnapshot& shared() {
  static SharedSnapshot state;
  return state;
}

}  // namespace

// The lock is held while loading, so threads that arrive together wait for one load. Callers share
// ownership, so a snapshot in use outlives its replacement.
std::shared_ptr<const SnapshotLoader> shared_snapshot() {
  const std::string path = default_snapshot_path();
  SharedSnapshot& state = shared();
  std::lock_guard lock(state.mutex);
  if (!state.loader || state.path != path) {
    // The path is stored after the load. If loading throws, the previous loader and its path stay
    // paired and the next call tries again.
    state.loader = std::make_shared<const SnapshotLoader>(path);
    state.path = path;
  }
  return state.loader;
}

// The next request reads the file again even if the path is unchanged. Snapshots already handed
// out remain valid.
void reset_shared_snapshot() {
  SharedSnapshot& state = shared();
  std::lock_guard lock(state.mutex);
  state.loader.reset();
  state.path.clear();
}

}  // namespace tallymere::pricing

TALLYMERE_MODULE_INIT {}
