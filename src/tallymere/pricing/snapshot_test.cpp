/*
 * Pins down how SnapshotLoader parses, looks up and ages prices, and how the shared snapshot is
 * created and replaced. Most of the tests start from one small in-memory document, which they load
 * as it is, spoil first, or write to a temporary file to exercise reading from disk. The bundled
 * price file gets its own test, which checks coverage and a few exact prices. Tests that depend on
 * the snapshot path change an environment variable of the whole process, so they must put it in
 * place before the loader is created.
 */
#include "tallymere/pricing/snapshot.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "tallymere/base/clock.h"
#include "tallymere/base/errors.h"
#include "tallymere/base/log.h"

namespace tallymere::pricing {
namespace {

namespace fs = std::filesystem;

// Built from the build tree's path, whereas default_snapshot_path() goes through "../..", so the
// two texts can differ for the same file and are compared in canonical form.
const std::string kBundled = std::string(TALLYMERE_BUILD_DIR) + "/data/price-snapshot.json";

// Returned by value, so a test may erase or overwrite members without affecting another. The
// gateway price of 0 is there to tell a free item from a missing one, and SixMonths is left out so
// that a lookup for it finds nothing.
Json small_snapshot() {
  return Json::parse(R"({
    "snapshot_date": "2025-06-01", "currency": "USD",
    "kinds": {
      "nat_gateway": {"per": "hour", "prices": {"us-east-1": {"_default": 0.045}}},
      "elb": {"per": "hour", "prices": {"us-east-1": {"alb": 0.0225, "gateway": 0}}},
      "ec2_volume": {"per": "month", "prices": {"us-east-1": {"gp3": 0.08}}}
    },
    "bedrock_provisioned_throughput": {
      "snapshot_date": "2025-06-01", "per": "hour",
      "prices": {"us-east-1": {"amazon.nova-pro-v1:0": {"OneMonth": 18.4}}}
    }
  })");
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv, because the pointer from getenv may no longer hold it
    // once the variable changes.
    if (const char* old = getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  // A variable that was unset before is unset again rather than left empty, so the environment
  // ends up exactly as it was found.
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // The pointer is kept, not the text, so the name must outlive this object; the callers pass a
  // constant.
  const char* name_;
  std::optional<std::string> old_;
};

// Writes the text to a file in the temporary folder and returns its path. The caller removes the
// file; a second call with the same name in one process overwrites the first.
std::string write_temp(const std::string& name, const std::string& text) {
  // The process id keeps test processes that run at the same time from writing to each other's
  // files.
  fs::path path =
      fs::temp_directory_path() / ("tallymere-snapshot-" + std::to_string(getpid()) + "-" + name);
  // The stream is a temporary that closes at the end of this statement, so the text is flushed
  // before anyone opens the returned path.
  std::ofstream(path) << text;
  return path.string();
}

TEST(SnapshotLoader, LooksUpPricesByKindRegionAndVariant) {
  auto snapshot = SnapshotLoader::from_json(small_snapshot());
  struct Case {
    const char* kind;
    const char* region;
    const char* variant;
    std::optional<double> price;
  };
  // The misses fail at different levels: "nlb" at the variant, "eu-west-1" at the region and
  // "rds_instance" at the kind. Each must give nullopt rather than 0 or an exception.
  for (const Case& c : std::vector<Case>{
           {"nat_gateway", "us-east-1", "_default", 0.045},
           {"elb", "us-east-1", "alb", 0.0225},
           {"elb", "us-east-1", "gateway", 0.0},  // a price of 0 is a price
           {"elb", "us-east-1", "nlb", std::nullopt},
           {"elb", "eu-west-1", "alb", std::nullopt},
           {"rds_instance", "us-east-1", "db.m5.large", std::nullopt},
           {"ec2_volume", "us-east-1", "GP3", std::nullopt},  // variants are exact
       }) {
    EXPECT_EQ(snapshot.get_price(c.kind, c.region, c.variant), c.price)
        << c.kind << " " << c.region << " " << c.variant;
  }
  // With the variant left out, the lookup falls back to DEFAULT_VARIANT and finds the "_default"
  // entry.
  EXPECT_EQ(snapshot.get_price("nat_gateway", "us-east-1"), 0.045);
  EXPECT_EQ(snapshot.unit_is_hourly("nat_gateway"), true);
  // Compared with false rather than tested for truth, since an optional holding false is itself
  // true. Monthly (false) and unknown (nullopt) have to stay apart.
  EXPECT_EQ(snapshot.unit_is_hourly("ec2_volume"), false);
  EXPECT_EQ(snapshot.unit_is_hourly("eip"), std::nullopt);
}

TEST(SnapshotLoader, BedrockPricesAndTheirAge) {
  auto snapshot = SnapshotLoader::from_json(small_snapshot());
  // The order here is model, term, region, while get_price takes the region second. All are string
  // views, so swapped arguments would compile and simply find nothing.
  EXPECT_EQ(snapshot.get_bedrock_pt_price("amazon.nova-pro-v1:0", "OneMonth", "us-east-1"), 18.4);
  EXPECT_EQ(snapshot.get_bedrock_pt_price("amazon.nova-pro-v1:0", "SixMonths", "us-east-1"),
            std::nullopt);
  EXPECT_EQ(snapshot.get_bedrock_pt_price("amazon.nova-pro-v1:0", "OneMonth", "eu-west-1"),
            std::nullopt);

  // The age comes from the injected clock, not from an argument. One second before midnight on 1
  // July, 30 whole days have passed since 1 June; the start of 2 July makes it 31.
  auto clock = std::make_shared<base::FixedClock>(base::DateTime::utc(2025, 7, 1, 23, 59, 59));
  base::ScopedClock scoped(clock);
  EXPECT_EQ(snapshot.bedrock_snapshot_age_days(), 30);
  clock->set(base::DateTime::utc(2025, 7, 2));
  EXPECT_EQ(snapshot.bedrock_snapshot_age_days(), 31);

  // The Bedrock section is optional: a document without it still loads, and just has no Bedrock
  // age.
  Json without = small_snapshot();
  without.erase("bedrock_provisioned_throughput");
  EXPECT_EQ(SnapshotLoader::from_json(without).bedrock_snapshot_age_days(), std::nullopt);
}

TEST(SnapshotLoader, WarnsOnceWhenItIsOlderThanHalfAYearAtScanTime) {
  const auto snapshot = SnapshotLoader::from_json(small_snapshot(), "prices.json");  // 2025-06-01
  struct Case {
    base::DateTime scan_time;
    int age;
    bool warned;
  };
  // The limit itself does not warn: 28 November is day 180 even at its last second, and 29
  // November is day 181, the first that does.
  const Case cases[] = {
      {base::DateTime::utc(2025, 11, 28, 23, 59, 59), 180, false},
      {base::DateTime::utc(2025, 11, 29), 181, true},
      {base::DateTime::utc(2026, 12, 18, 7, 40), 565, true},
      {base::DateTime::utc(2025, 5, 1), -31, false},  // a snapshot dated after the scan
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scan_time.isoformat());
    EXPECT_EQ(snapshot.age_days(c.scan_time), c.age);
    // A new capture for each case, so the count below covers this call alone.
    base::LogCapture log;
    snapshot.warn_if_stale(c.scan_time);
    const auto warnings = log.at(base::Level::warning, "tallymere.pricing.snapshot");
    // Asserted rather than expected, because warnings[0] is read next and would be out of bounds
    // on an empty list.
    ASSERT_EQ(warnings.size(), c.warned ? 1u : 0u);
    if (c.warned) {
      EXPECT_EQ(warnings[0].message,
                "The price snapshot prices.json is dated 2025-06-01, " + std::to_string(c.age) +
                    " days before this scan: its prices may be out of date. Point "
                    "TALLYMERE_PRICE_SNAPSHOT at a newer snapshot (see Prices in the README)");
    }
  }
}

TEST(SnapshotLoader, RefusesADocumentThatIsNoSnapshot) {
  struct Case {
    const char* name;
    std::function<void(Json&)> spoil;
    const char* message;
  };
  std::vector<Case> cases{
      {"no date", [](Json& d) { d.erase("snapshot_date"); }, "snapshot_date is missing"},
      {"bad date", [](Json& d) { d["snapshot_date"] = "June 2025"; },
       "snapshot_date must be a date"},
      {"no kinds", [](Json& d) { d.erase("kinds"); }, "kinds is missing"},
      {"bad per", [](Json& d) { d["kinds"]["elb"]["per"] = "day"; },
       "kinds.elb.per must be \"hour\" or \"month\""},
      {"text price", [](Json& d) { d["kinds"]["elb"]["prices"]["us-east-1"]["alb"] = "0.02"; },
       "kinds.elb.prices.us-east-1.alb must be a number"},
      {"negative price", [](Json& d) { d["kinds"]["elb"]["prices"]["us-east-1"]["alb"] = -1; },
       "kinds.elb.prices.us-east-1.alb must be a number of 0 or more"},
      {"bedrock list",
       [](Json& d) { d["bedrock_provisioned_throughput"]["prices"]["us-east-1"] = Json::array(); },
       "bedrock_provisioned_throughput.prices.us-east-1 must be an object"},
  };
  // Each case spoils a fresh document, so the error can come from that one change. The message
  // must carry both the source name and the path of the field at fault.
  for (auto& c : cases) {
    Json doc = small_snapshot();
    c.spoil(doc);
    try {
      SnapshotLoader::from_json(doc, "fixture.json");
      // Reached when nothing was thrown. It records the failure without leaving the loop, so the
      // remaining cases still run.
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("price snapshot fixture.json: "), std::string::npos)
          << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << c.name << ": " << e.what();
    }
  }
}

TEST(SnapshotLoader, ReadsTheFileNamedByTheEnvironmentAndNamesAFileItCannotRead) {
  std::string path = write_temp("small.json", small_snapshot().dump());
  {
    ScopedEnv env(PRICE_SNAPSHOT_ENV, path);
    EXPECT_EQ(default_snapshot_path(), path);
    EXPECT_EQ(SnapshotLoader().get_price("nat_gateway", "us-east-1"), 0.045);
  }
  // With the file gone, the same path that loaded a moment ago must now fail as unreadable.
  fs::remove(path);
  EXPECT_THROW(
      {
        try {
          SnapshotLoader loader(path);
        } catch (const IoError& e) {
          EXPECT_NE(std::string(e.what()).find(path), std::string::npos);
          // Thrown again so that the surrounding EXPECT_THROW still sees the IoError after its
          // text has been checked.
          throw;
        }
      },
      IoError);
  // Valid JSON cut off after a key: the file can be read but not parsed, which must surface as
  // ValueError and not IoError.
  std::string broken = write_temp("broken.json", "{\"snapshot_date\": ");
  // The braces matter: with parentheses the statement would declare a variable named broken and
  // run the default constructor instead.
  EXPECT_THROW(SnapshotLoader{broken}, ValueError);
  fs::remove(broken);
}

// The bundled file holds every price that a rule asks the snapshot or the estimator for, in
// us-east-1 and the other large regions, with its date and currency.
TEST(BundledSnapshot, PricesEveryKindTheRulesAskFor) {
  // A value inherited from the caller's environment would otherwise send the default loader to
  // another file.
  unsetenv(PRICE_SNAPSHOT_ENV);
  EXPECT_EQ(fs::weakly_canonical(default_snapshot_path()), fs::weakly_canonical(kBundled));
  SnapshotLoader snapshot;
  EXPECT_EQ(snapshot.currency(), "USD");
  // Ten characters is the length of a date such as 2025-06-01.
  EXPECT_EQ(snapshot.snapshot_date().size(), 10u);

  const std::vector<std::string> regions{"us-east-1",      "us-east-2",      "us-west-1",
                                         "us-west-2",      "eu-west-1",      "eu-west-2",
                                         "eu-central-1",   "ap-south-1",     "ap-southeast-1",
                                         "ap-southeast-2", "ap-northeast-1", "ca-central-1"};
  const std::vector<std::pair<std::string, std::string>> wanted{
      {"ec2_volume", "gp2"},
      {"ec2_volume", "gp3"},
      {"ec2_volume", "io1"},
      {"ec2_volume", "io2"},
      {"ec2_volume", "st1"},
      {"ec2_volume", "sc1"},
      {"ec2_volume", "standard"},
      {"ebs_snapshot", "_default"},
      {"eip", "_default"},
      {"elb", "alb"},
      {"elb", "nlb"},
      {"elb", "gateway"},
      {"nat_gateway", "_default"},
      {"cloudwatch_log_group", "storage_per_gb_month"},
      {"ec2_instance", "m5.large"},
      {"ec2_instance", "t3.micro"},
      {"ec2_instance", "c7g.xlarge"},
      {"ec2_instance", "r6i.2xlarge"},
      {"ec2_instance", "m7i.4xlarge"},
      {"rds_instance", "db.m5.large"},
      {"rds_instance", "db.r6g.xlarge"},
      {"rds_instance", "db.t3.micro"}};
  // Looks up 12 regions by 22 pairs, 264 prices in all. The check is for presence, so a price of 0
  // would pass as well.
  for (const auto& region : regions)
    for (const auto& [kind, variant] : wanted)
      EXPECT_TRUE(snapshot.get_price(kind, region, variant))
          << kind << "/" << variant << " in " << region;

  // Every EC2 and RDS type of the rules' built-in us-east-1 tables is priced there.
  for (const char* family : {"t2", "t3", "t3a", "t4g"})
    for (const char* size : {"nano", "micro", "small", "medium", "large", "xlarge", "2xlarge"})
      EXPECT_TRUE(snapshot.get_price("ec2_instance", "us-east-1", std::string(family) + "." + size))
          << family << "." << size;
  for (const char* family : {"m5", "m6i", "m7i", "c5", "c6i", "c7i", "r5", "r6i", "r7i"})
    for (const char* size : {"large", "xlarge", "2xlarge", "4xlarge"})
      EXPECT_TRUE(snapshot.get_price("ec2_instance", "us-east-1", std::string(family) + "." + size))
          << family << "." << size;
  // These families are checked from "medium" up, whereas the ones above start at "large".
  for (const char* family : {"m6g", "m7g", "c6g", "c7g", "r6g", "r7g"})
    for (const char* size : {"medium", "large", "xlarge", "2xlarge"})
      EXPECT_TRUE(snapshot.get_price("ec2_instance", "us-east-1", std::string(family) + "." + size))
          << family << "." << size;
  for (const char* cls :
       {"db.t3.micro", "db.t3.2xlarge", "db.m5.4xlarge", "db.m6i.large", "db.r5.4xlarge",
        "db.r6i.2xlarge", "db.m4.large", "db.r4.large", "db.t2.micro"})
    EXPECT_TRUE(snapshot.get_price("rds_instance", "us-east-1", cls)) << cls;

  // The rules' own fallback prices are us-east-1 list prices: the snapshot agrees with them.
  EXPECT_EQ(snapshot.get_price("nat_gateway", "us-east-1"), 0.045);
  EXPECT_EQ(snapshot.get_price("elb", "us-east-1", "alb"), 0.0225);
  EXPECT_EQ(snapshot.get_price("elb", "us-east-1", "gateway"), 0.0125);
  // Exact comparison of doubles works here because 0.1 and 0.10 written as decimals parse to the
  // same value.
  EXPECT_EQ(snapshot.get_price("ec2_volume", "us-east-1", "gp2"), 0.10);

  for (const char* model : {"anthropic.claude-3-5-sonnet-20241022-v2:0", "amazon.nova-pro-v1:0"})
    for (const char* term : {"OneMonth", "SixMonths"})
      EXPECT_TRUE(snapshot.get_bedrock_pt_price(model, term, "us-east-1")) << model << " " << term;
  // Checks that an age exists, not its value, which grows with the real clock.
  EXPECT_TRUE(snapshot.bedrock_snapshot_age_days());
}

TEST(LazySnapshot, CreatesOnceAndDoesNotRememberAFailure) {
  std::string good = write_temp("lazy.json", small_snapshot().dump());
  LazySnapshot lazy;
  {
    // Points at a file that does not exist, so the first use fails; the successful get() further
    // down shows that the failure was not kept.
    ScopedEnv env(PRICE_SNAPSHOT_ENV, good + ".missing");
    EXPECT_THROW(lazy.get(), IoError);
  }
  // Stays in force to the end of the test, so the threads below resolve the same path, and it is
  // set before any of them starts.
  ScopedEnv env(PRICE_SNAPSHOT_ENV, good);
  auto first = lazy.get();
  EXPECT_EQ(first->get_price("nat_gateway", "us-east-1"), 0.045);

  // Threads that meet at the first lookup share one loader.
  lazy.reset();
  // Sized up front, so the references handed to the threads stay valid and each thread writes to
  // its own slot.
  std::vector<std::shared_ptr<const SnapshotLoader>> seen(8);
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&lazy, &slot] { slot = lazy.get(); });
  for (auto& t : threads) t.join();
  // Shared pointers are ordered by the address they hold, so a set of size 1 means that all eight
  // threads got the same object.
  EXPECT_EQ(std::set(seen.begin(), seen.end()).size(), 1u);
  // first still keeps the old loader alive, so the new one cannot reuse its address, and a
  // difference proves that reset() forced another read.
  EXPECT_NE(seen[0], first);
  fs::remove(good);
}

}  // namespace
}  // namespace tallymere::pricing
