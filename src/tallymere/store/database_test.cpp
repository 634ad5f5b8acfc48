/*
 * These tests run FindingsStore against real SQLite databases: the fixture's store is in memory,
 * while tests of migration, file access or locking put files in a folder of their own. The
 * builders at the top make a valid finding and wrap a list of them in an envelope, and each test
 * changes just the fields it is about before storing. Results are checked through the store's own
 * reads and, where the stored form matters, through raw SQL on db(). Findings are shared pointers,
 * so a test can compare what it reads back with the identifiers and hashes of the objects it
 * stored. FilterTest builds on the same fixture with three scans of two tenants whose order and
 * contents its tests rely on.
 */
#include "tallymere/store/database.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <thread>

#include "tallymere/base/errors.h"

namespace tallymere::store {
namespace {

namespace fs = std::filesystem;
using core::Finding;
using core::FindingPtr;

// The result is valid to store as it stands. No finding_id is given, and tests store several
// findings in one scan without a clash, so each gets its own identifier; the duplicate case has to
// copy one on purpose. resource_id is what the listing tests tell findings apart by. A finding for
// another tenant needs that tenant here and again in make_envelope.
FindingPtr make_finding(const std::string& resource_id, std::optional<double> waste = 10.0,
                        const std::string& tenant = "acme") {
  return std::make_shared<Finding>(Finding{
      .tenant_id = tenant,
      .cloud = core::Cloud::AWS,
      .account_id = "111122223333",
      .region = "us-east-1",
      .resource_id = resource_id,
      .resource_type = "ec2:volume",
      .rule_id = "AWS-EBS-001",
      .category = core::Category::ORPHANED,
      .confidence = core::Confidence::HIGH,
      .evidence = Json{{"size_gb", 100}},
      .tags = Json::object(),
      .impact_scope = core::BlastRadiusLevel::LOW,
      .estimated_monthly_waste_usd = waste,
      .scanned_at = "2025-03-14T09:30:05+00:00",
  });
}

// Only the envelope gets this tenant; findings keep theirs, which is how the test of a foreign
// finding builds its bad case. This scanned_at belongs to the scan row, while list_findings orders
// by the scanned_at of each finding.
output::ScanEnvelope make_envelope(core::FindingList findings, const std::string& tenant = "acme",
                                   const std::string& scanned_at = "2025-03-14T09:30:05+00:00") {
  output::ScanEnvelope envelope;
  envelope.tenant_id = tenant;
  envelope.regions = {"us-east-1"};
  envelope.scan_profile = "quick";
  envelope.scanned_at = scanned_at;
  envelope.findings = std::move(findings);
  // Runs once the findings are in place, since it has nothing but the envelope to work from. Tests
  // that need other figures overwrite them on the returned envelope.
  output::summarise_findings(envelope);
  envelope.discount_factor = 1.0;
  return envelope;
}

// The column must hold text in every row: get<std::string>() throws on a null or a number. Row
// order is the query's, so callers that compare lists need an ORDER BY.
std::vector<std::string> column_values(Connection& db, const std::string& sql,
                                       const std::string& column) {
  std::vector<std::string> values;
  for (const auto& row : db.query(sql)) values.push_back(row[column].get<std::string>());
  return values;
}

// COUNT(*) gives one row even for an empty table, so front() always has something to return. A
// table name cannot be a bound parameter, hence the concatenation; callers pass literals.
long long count_rows(FindingsStore& store, const std::string& table) {
  return store.db().query("SELECT COUNT(*) AS n FROM " + table).front()["n"].get<long long>();
}

class FindingsStoreTest : public ::testing::Test {
 protected:
  // The process id keeps parallel runs of the test binary apart and the test name keeps tests
  // within a run apart. GoogleTest builds a new fixture for each test, so current_test_info() is
  // already set when this initialiser runs.
  fs::path folder =
      fs::temp_directory_path() / ("tallymere-store-" + std::to_string(::getpid()) + "-" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  FindingsStore store;

  void SetUp() override {
    fs::create_directories(folder);
    store.init_db();
  }
  // Stores and connections on files are locals of the test bodies, so they are gone by now and the
  // folder can be removed with nothing in it open.
  void TearDown() override {
    store.close();
    fs::remove_all(folder);
  }
  std::string file(const std::string& name) const { return (folder / name).string(); }
};

TEST_F(FindingsStoreTest, ANewDatabaseHasBothTablesNineIndexesAndTheMigratedColumns) {
  FindingsStore on_disk(file("new.db"));
  on_disk.init_db();
  Connection& db = on_disk.db();
  EXPECT_EQ(column_values(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name",
                          "name"),
            (std::vector<std::string>{"findings", "scans"}));
  // The name pattern leaves out the indexes SQLite makes by itself for primary keys and unique
  // constraints, which are named sqlite_autoindex_ and so on.
  EXPECT_EQ(column_values(db,
                          "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE "
                          "'idx_%' ORDER BY name",
                          "name"),
            (std::vector<std::string>{
                "idx_findings_category", "idx_findings_confidence", "idx_findings_drift",
                "idx_findings_region", "idx_findings_rule", "idx_findings_scan",
                "idx_findings_tenant", "idx_scans_scanned_at", "idx_scans_tenant"}));
  // table_info returns one row per column in table order, so positions 23 and 24 are the last two
  // of 25: the 23 of the schema script and then the two the migrations append.
  const auto columns = db.query("PRAGMA table_info(findings)");
  ASSERT_EQ(columns.size(), 25u);
  EXPECT_EQ(columns[23]["name"], "priority_score");
  EXPECT_EQ(columns[23]["type"], "REAL");
  EXPECT_EQ(columns[24]["name"], "priority_label");
  EXPECT_EQ(columns[24]["type"], "TEXT");
  // One more than the eleven that list_scans returns: metadata_json is stored but not listed.
  EXPECT_EQ(db.query("PRAGMA table_info(scans)").size(), 12u);
  EXPECT_EQ(on_disk._db_path(), file("new.db"));
}

TEST_F(FindingsStoreTest, AnOlderFileGainsTheMigratedColumnsAndReopeningChangesNothing) {
  const std::string path = file("old.db");
  {
    // A file of the schema before the migrations: 23 findings columns and one row.
    Connection old(path, 0);
    // The script alone leaves out the two migrated columns, so running it without init_db gives
    // the older layout. The connection closes at the end of this block, before a store opens the
    // file.
    old.execute_script(_SCHEMA_SQL);
    // Columns not named here take their defaults. The row is there to show that adding columns
    // keeps existing data and leaves the new fields null.
    old.execute_script(
        "INSERT INTO findings (finding_id, scan_id, tenant_id, cloud, account_id, region, "
        "resource_id, resource_type, rule_id, category, confidence, impact_scope, scanned_at, "
        "finding_hash) VALUES ('f-1', 's-1', 'acme', 'aws', '1', 'us-east-1', 'vol-1', "
        "'ec2:volume', 'AWS-EBS-001', 'orphaned', 'HIGH', 'LOW', '2024-01-01T00:00:00', 'h')");
    ASSERT_EQ(old.query("PRAGMA table_info(findings)").size(), 23u);
  }
  FindingsStore first(path);
  first.init_db();
  const auto row = first.db().query("SELECT * FROM findings").at(0);
  EXPECT_TRUE(row["priority_score"].is_null());
  EXPECT_TRUE(row["priority_label"].is_null());
  // The sql column holds the full CREATE text, which SQLite rewrites when a column is added.
  // Comparing it after the second opening therefore catches a repeated or reordered migration as
  // well as a new table or index.
  const auto schema = first.db().query("SELECT type, name, sql FROM sqlite_master");
  first.close();

  FindingsStore again(path);
  again.init_db();
  EXPECT_EQ(again.db().query("SELECT type, name, sql FROM sqlite_master"), schema);
  EXPECT_EQ(again.db().query("SELECT * FROM findings"), std::vector<Row>{row});
}

// A database file this process may read but not write. As root, file modes do not stop a
// write, so the store is opened in a child that has given up root.
TEST_F(FindingsStoreTest, AReadOnlyFileThatLacksTheMigrationsFailsToOpen) {
  const std::string path = file("read-only.db");
  {
    Connection old(path, 0);
    old.execute_script(_SCHEMA_SQL);
  }
  ::chmod(folder.c_str(), 0755);
  ::chmod(path.c_str(), 0444);
  // The child leaves through _exit on every path. A normal return would run the rest of the test
  // program in it, including TearDown, which would delete the folder under the parent. Its verdict
  // travels back in the exit status.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first, because after setuid has given up root the process may no longer
    // change its group.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    FindingsStore store(path);
    try {
      // The tables and indexes are in the file already, so what is left to write is the missing
      // columns, and that write must surface as an error instead of leaving a store without them.
      store.init_db();
    } catch (const DatabaseError& e) {
      ::_exit(std::string(e.what()).find("readonly") != std::string::npos ? 0 : 1);
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(2);  // opened without the columns
  }
  int status = 0;
  // Waiting also reaps the child. WIFEXITED is checked before the status is read, since a child
  // killed by a signal has no exit status.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: another error, 2: no error, 3: could not drop root";
}

TEST_F(FindingsStoreTest, UseWhileNotOpenIsRefusedAndOpeningTwiceToo) {
  FindingsStore closed;
  // Spelled out and not taken from kNotOpen, so that a change of the constant's text fails here.
  const std::string message = "FindingsStore not initialised. Call init_db() first.";
  // The lambdas hold the store by reference, so the same list serves both before its first opening
  // and after it has been closed.
  const std::vector<std::function<void()>> uses = {
      [&] { closed.store_scan(make_envelope({})); },
      [&] { closed.list_findings("acme"); },
      [&] { closed.get_finding("acme", "f"); },
      [&] { closed.summarize_waste("acme"); },
      [&] { closed.list_scans("acme"); },
      [&] { closed.delete_scan("acme", "s"); },
  };
  // Round 0 tries a store that was never opened, round 1 one that was opened and closed again;
  // both must give the same error. The loop then reopens it, which also shows that a closed store
  // can be opened anew.
  for (int round = 0; round < 2; ++round) {
    for (const auto& use : uses) {
      try {
        use();
        ADD_FAILURE() << "no error";
      } catch (const RuntimeError& e) {
        EXPECT_EQ(e.what(), message);
      }
    }
    closed.init_db();
    // The refused second opening must leave the first connection in place, for the close that
    // follows to have something to close.
    EXPECT_THROW(closed.init_db(), RuntimeError);
    closed.close();
    closed.close();  // closing a closed store does nothing
  }
}

TEST_F(FindingsStoreTest, InMemoryStoresAreEachTheirOwn) {
  store.store_scan(make_envelope({make_finding("vol-1")}));
  FindingsStore other;
  other.init_db();
  EXPECT_TRUE(other.list_findings("acme").empty());
  // An in-memory database lives as long as its connection, so closing drops the stored finding and
  // the next init_db starts from an empty schema.
  store.close();
  store.init_db();
  EXPECT_TRUE(store.list_findings("acme").empty());
}

TEST_F(FindingsStoreTest, FindingsReadBackAsTheyWereStored) {
  auto plain = make_finding("vol-plain");
  auto unusual = make_finding("vol-unusual", std::nullopt);
  // These three are built from text instead of a named constant: the store has to hand back the
  // very text it was given, whatever it is.
  unusual->category = core::Category("cost_spike");
  unusual->confidence = core::Confidence("VERY_HIGH");
  unusual->drift_status = core::DriftStatus("SOMETIMES");
  unusual->ownership_signal = core::OwnershipSignal::OWNED;
  // The note holds a two-byte and a four-byte UTF-8 character, which take different escapes in the
  // stored JSON. The keys are not in alphabetical order, so a sorted dump would show in the raw
  // text below.
  unusual->evidence = Json{{"note", "caf\xc3\xa9 \xf0\x9f\x92\xb8"}, {"ratio", 0.125}, {"n", 3}};
  unusual->tags = Json{{"Owner", "\xc3\xa9quipe"}};
  unusual->cumulative_waste_usd = 123.456;
  unusual->adjusted_monthly_waste_usd = 0.1;
  unusual->pricing_basis = "cur-amortized";
  unusual->priority_score = 87.5;
  unusual->priority_label = "P1";
  unusual->remediation = core::Remediation{.cli_script = "#!/bin/bash\necho 'x'",
                                           .preconditions = {"a", "b"},
                                           .estimated_effort_minutes = 15,
                                           .risk_summary = "low"};
  auto empty_drift = make_finding("vol-empty-drift");
  // An empty drift status must come back as empty and not as null; the plain finding covers the
  // null side.
  empty_drift->drift_status = core::DriftStatus("");
  empty_drift->evidence = Json::object();
  store.store_scan(make_envelope({plain, unusual, empty_drift}));

  // Comparing whole dictionaries checks every field that to_dict gives out, so a column bound or
  // read in the wrong position shows up without a check of its own.
  for (const auto& stored : {plain, unusual, empty_drift}) {
    SCOPED_TRACE(stored->resource_id);
    auto read = store.get_finding("acme", stored->finding_id);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->to_dict(), stored->to_dict());
  }
  const auto row = store.db()
                       .query(
                           "SELECT evidence_json, tags_json, remediation_json FROM findings "
                           "WHERE finding_id = ?",
                           Json::array({unusual->finding_id}))
                       .at(0);
  // The stored text is plain ASCII: U+00E9 becomes one escape, and U+1F4B8, being above U+FFFF,
  // becomes the surrogate pair d83d, dcb8. There is a space after each colon and comma.
  EXPECT_EQ(row["evidence_json"],
            "{\"note\": \"caf\\u00e9 \\ud83d\\udcb8\", \"ratio\": 0.125, \"n\": 3}");
  EXPECT_EQ(row["tags_json"], "{\"Owner\": \"\\u00e9quipe\"}");
  const auto plain_row = store.db()
                             .query(
                                 "SELECT drift_status, remediation_json FROM findings "
                                 "WHERE finding_id = ?",
                                 Json::array({plain->finding_id}))
                             .at(0);
  // Absent optional values are SQL nulls, not the JSON text "null" or an empty string.
  EXPECT_TRUE(plain_row["drift_status"].is_null());
  EXPECT_TRUE(plain_row["remediation_json"].is_null());
  // The identifier exists, but under tenant acme. Another tenant gets the same null as for an
  // unknown identifier, so the answer does not reveal that the finding is there.
  EXPECT_FALSE(store.get_finding("other", plain->finding_id));
  EXPECT_FALSE(store.get_finding("acme", "no-such-finding"));
}

TEST_F(FindingsStoreTest, TheScanRowKeepsTheEnvelopesOwnFigures) {
  auto envelope = make_envelope({make_finding("vol-1")});
  envelope.finding_count = 7;  // the envelope's count, not the list's length
  // The nearest double to 2.675 lies slightly below it, at 2.67499999..., so rounding to cents
  // gives 2.67 in the scan row. Decimal rounding of the written number would give 2.68.
  envelope.total_monthly_waste_usd = 2.675;
  envelope.regions = {"us-east-1", "eu-west-1"};
  envelope.discount_factor = std::nullopt;
  const std::string scan_id = store.store_scan(envelope);
  EXPECT_EQ(scan_id.size(), 36u);

  const Json scans = store.list_scans("acme");
  ASSERT_EQ(scans.size(), 1u);
  const Json expected = {{"scan_id", scan_id},
                         {"tenant_id", "acme"},
                         {"provider", "aws"},
                         {"regions", {"us-east-1", "eu-west-1"}},
                         {"scan_profile", "quick"},
                         {"scanned_at", "2025-03-14T09:30:05+00:00"},
                         {"manifest_hash", envelope.integrity_checksum},
                         {"finding_count", 7},
                         {"total_monthly_waste_usd", 2.67},
                         {"pricing_basis", "on-demand"},
                         {"discount_factor", nullptr}};
  EXPECT_EQ(scans[0], expected);
  // Regions are kept as JSON text in one column and list_scans decodes them; the raw row shows the
  // encoded form.
  EXPECT_EQ(store.db().query("SELECT regions, metadata_json FROM scans").at(0),
            (Json{{"regions", "[\"us-east-1\", \"eu-west-1\"]"}, {"metadata_json", nullptr}}));
}

TEST_F(FindingsStoreTest, AFailedScanWritesNothingEvenAfterALaterCommit) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto duplicate = make_finding("vol-2");
  auto first = make_finding("vol-1");
  // Sharing an identifier passes the checks made before writing and fails in SQLite on the primary
  // key. It stands third in its list below, so the scan row and two findings have been written by
  // then and must be rolled back.
  duplicate->finding_id = first->finding_id;
  auto other_tenant = make_finding("vol-3", 1.0, "other");
  auto bad_evidence = make_finding("vol-4");
  // The bad value sits at index 1 behind a good one, so the expected path evidence.cpu[1] proves
  // that the search goes into nested lists and names the exact element.
  bad_evidence->evidence["cpu"] = Json::array({1.0, nan});
  auto bad_amount = make_finding("vol-5");
  bad_amount->adjusted_monthly_waste_usd = -std::numeric_limits<double>::infinity();
  // Finding and envelope carry the same bad tenant, so the rule about another tenant's finding
  // cannot be what refuses it.
  auto bad_tenant = make_envelope({make_finding("vol-6", 1.0, "../x")}, "../x");

  // The cases share the finding named first and run against one database. If an earlier case left
  // its row behind, a later one would meet it again. Both SQLite errors and ValueError are
  // expected, hence the catch of std::exception and the comparison by text.
  const struct {
    const char* name;
    output::ScanEnvelope envelope;
    std::string error;
  } cases[] = {
      {"duplicate finding id", make_envelope({first, make_finding("vol-0"), duplicate}),
       "UNIQUE constraint failed: findings.finding_id"},
      {"another tenant's finding", make_envelope({first, other_tenant}),
       "belongs to tenant 'other', not to the scan's tenant 'acme'"},
      {"non-finite evidence", make_envelope({first, bad_evidence}),
       "finding " + bad_evidence->finding_id + " evidence.cpu[1]"},
      {"non-finite amount", make_envelope({first, bad_amount}),
       "finding " + bad_amount->finding_id + " adjusted_monthly_waste_usd"},
      {"invalid tenant", bad_tenant, "Invalid tenant_id '../x'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      store.store_scan(c.envelope);
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
    // The count runs on the connection that failed, which would see its own uncommitted rows. Zero
    // therefore means a rollback, not just a missing commit.
    EXPECT_EQ(count_rows(store, "scans"), 0);
    EXPECT_EQ(count_rows(store, "findings"), 0);
  }
  // If a failed scan had left its transaction open, this store would fail or commit the leftovers
  // with it; counts of exactly one rule out both.
  store.store_scan(make_envelope({make_finding("vol-9")}));  // commits
  EXPECT_EQ(count_rows(store, "scans"), 1);
  EXPECT_EQ(count_rows(store, "findings"), 1);
}

// Tenant acme has findings a, b and c from January in one scan and d and e from February in
// another. Newest first with ties in stored order, the full listing is "deabc", and the expected
// strings of the tests are cut from that.
class FilterTest : public FindingsStoreTest {
 protected:
  std::string early_scan, late_scan;
  void SetUp() override {
    // GoogleTest calls just the most derived SetUp, so the base version has to be called here to
    // create the folder and open the store.
    FindingsStoreTest::SetUp();
    auto a = make_finding("a");
    auto b = make_finding("b");
    b->category = core::Category::IDLE;
    b->confidence = core::Confidence::LOW;
    b->region = "eu-west-1";
    b->drift_status = core::DriftStatus::NEW;
    auto c = make_finding("c");
    c->rule_id = "AWS-EC2-001";
    c->impact_scope = core::BlastRadiusLevel::HIGH;
    c->resource_type = "ec2:instance";
    // This is the literal text "none", while a, d and e have no drift status. Filtering for "none"
    // must find c alone, although a summary shows missing statuses under that same word.
    c->drift_status = core::DriftStatus("none");
    for (auto* f : {&a, &b, &c}) (*f)->scanned_at = "2025-01-01T00:00:00+00:00";
    early_scan = store.store_scan(make_envelope({a, b, c}));
    auto d = make_finding("d");
    auto e = make_finding("e");
    for (auto* f : {&d, &e}) (*f)->scanned_at = "2025-02-01T00:00:00+00:00";
    late_scan = store.store_scan(make_envelope({d, e}));
    // Belongs to another tenant, so its resource_id turning up in a listing for acme would give
    // away a missing tenant condition.
    store.store_scan(make_envelope({make_finding("other", 1.0, "other")}, "other"));
  }
  // The resource identifiers of acme's findings are single letters, so one short string shows both
  // which findings came back and in what order.
  std::string listed(const std::optional<FindingFilter>& filter) {
    std::string ids;
    for (const auto& f : store.list_findings("acme", filter)) ids += f->resource_id;
    return ids;
  }
};

TEST_F(FilterTest, EachFieldNarrowsAndPagesFollowTheNewestFirst) {
  // Takes a pointer to a member, so each case can name the one filter field it sets while the rest
  // keep their defaults.
  const auto with = [](auto field, std::string value) {
    FindingFilter filter;
    filter.*field = value;
    return filter;
  };
  // Skips one and takes two: from "deabc" that is "ea". The page crosses from the later scan into
  // the earlier one.
  FindingFilter page;
  page.limit = 2;
  page.offset = 1;
  FindingFilter zero;
  zero.limit = 0;
  FindingFilter unbounded;
  unbounded.limit = -1;
  unbounded.offset = 3;
  FindingFilter past_end;
  past_end.offset = 5;
  FindingFilter negative_offset;
  negative_offset.offset = -4;
  FindingFilter empty_texts;
  empty_texts.category = "";
  empty_texts.scan_id = "";

  // Every expected string follows from "deabc". Offset 3 without a bound leaves "bc"; offset 5
  // equals the number of findings and leaves nothing. The category "Idle" finds nothing because
  // matching is by exact case.
  const struct {
    const char* name;
    std::optional<FindingFilter> filter;
    std::string expected;
  } cases[] = {
      {"no filter", std::nullopt, "deabc"},
      {"empty texts", empty_texts, "deabc"},
      {"category", with(&FindingFilter::category, "idle"), "b"},
      {"confidence", with(&FindingFilter::confidence, "LOW"), "b"},
      {"region", with(&FindingFilter::region, "eu-west-1"), "b"},
      {"rule", with(&FindingFilter::rule_id, "AWS-EC2-001"), "c"},
      {"drift status", with(&FindingFilter::drift_status, "NEW"), "b"},
      {"drift status none is only the text", with(&FindingFilter::drift_status, "none"), "c"},
      {"impact scope", with(&FindingFilter::impact_scope, "HIGH"), "c"},
      {"resource type", with(&FindingFilter::resource_type, "ec2:instance"), "c"},
      {"scan", with(&FindingFilter::scan_id, late_scan), "de"},
      {"unmatched", with(&FindingFilter::category, "Idle"), ""},
      {"a page", page, "ea"},
      {"limit 0", zero, ""},
      {"negative limit: no bound", unbounded, "bc"},
      {"offset past the end", past_end, ""},
      {"negative offset counts as 0", negative_offset, "deabc"},
  };
  for (const auto& c : cases) EXPECT_EQ(listed(c.filter), c.expected) << c.name;

  // Setting a field to its default must compare equal to an untouched filter, as equality goes by
  // the values and not by what was assigned.
  FindingFilter first_page;
  first_page.limit = 100;
  EXPECT_EQ(first_page, FindingFilter{});
}

TEST_F(FilterTest, TheFindingHashesOfOneScanOfTheTenant) {
  FindingFilter of_late_scan;
  of_late_scan.scan_id = late_scan;
  std::vector<std::string> late;
  for (const auto& f : store.list_findings("acme", of_late_scan)) late.push_back(f->finding_hash);
  // Without this check two empty lists would compare equal below and the test would prove nothing.
  ASSERT_EQ(late.size(), 2u);  // d and e, one scan time: in stored order
  EXPECT_EQ(store.list_finding_hashes("acme", late_scan), late);
  EXPECT_TRUE(store.list_finding_hashes("other", late_scan).empty());
  EXPECT_TRUE(store.list_finding_hashes("acme", "no-such-scan").empty());
}

TEST_F(FilterTest, DeletingAScanRemovesItsFindingsOnce) {
  // The scan exists but belongs to acme, so this must return false and delete nothing; the next
  // call returning true shows that it was still there.
  EXPECT_FALSE(store.delete_scan("other", early_scan));
  EXPECT_TRUE(store.delete_scan("acme", early_scan));
  EXPECT_FALSE(store.delete_scan("acme", early_scan));
  EXPECT_FALSE(store.delete_scan("acme", "no-such-scan"));
  EXPECT_EQ(listed(std::nullopt), "de");
  EXPECT_EQ(store.list_scans("acme").size(), 1u);
  EXPECT_EQ(store.list_scans("other").size(), 1u);
}

TEST_F(FindingsStoreTest, ListingAndSummaryStopAtARowThatDoesNotDecode) {
  auto good = make_finding("good");
  auto broken = make_finding("broken");
  store.store_scan(make_envelope({good, broken}));
  // Cuts the stored JSON off inside a string, which the store's own writes would not produce, so
  // raw SQL is needed to get such a row.
  store.db().query("UPDATE findings SET tags_json = '{\"cut' WHERE finding_id = ?",
                   Json::array({broken->finding_id}));
  try {
    store.list_findings("acme");
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("Stored finding " + broken->finding_id + ": tags_json"),
              std::string::npos)
        << e.what();
  }
  // The damage is confined to its row: a listing that includes it throws as a whole, yet the other
  // finding can still be read by its identifier.
  EXPECT_TRUE(store.get_finding("acme", good->finding_id));
}

TEST_F(FindingsStoreTest, ASummaryTotalsAndGroupsTheTenantsFindings) {
  // Label and drift status each have three forms to cover: a value, an empty text and none at all.
  const auto finding = [](const std::string& id, std::optional<double> waste, const char* category,
                          const char* confidence, std::optional<std::string> label,
                          std::optional<std::string> drift, const char* basis = "on-demand") {
    auto f = make_finding(id, waste);
    f->category = core::Category(category);
    f->confidence = core::Confidence(confidence);
    f->priority_label = label;
    if (drift) f->drift_status = core::DriftStatus(*drift);
    f->pricing_basis = basis;
    // Three times the monthly amount, so the cumulative total has a known relation to the monthly
    // one; a finding without an amount has neither.
    f->cumulative_waste_usd = waste ? std::optional(*waste * 3) : std::nullopt;
    return f;
  };
  const std::string first = store.store_scan(make_envelope({
      finding("1", 1.0, "idle", "HIGH", "P1", "NEW"),
      finding("2", 1.675, "idle", "HIGH", std::nullopt, std::nullopt),
      finding("3", std::nullopt, "orphaned", "LOW", "", ""),
      finding("4", std::nullopt, "orphaned", "LOW", std::nullopt, "RECURRING"),
      finding("5", 0.004, "idle", "MEDIUM", "P2", std::nullopt),
      finding("6", 2.0, "modernization", "HIGH", "P1", "NEW", "actual"),
  }));
  store.store_scan(make_envelope({
      finding("7", 1.0, "idle", "HIGH", "", std::nullopt),
      finding("8", 2.0, "idle", "LOW", "P3", "NEW"),
      finding("9", 1.325, "orphaned", "HIGH", std::nullopt, ""),
      finding("10", 1.0, "idle", "HIGH", "P1", std::nullopt),
  }));
  // An amount this large would dominate every total if it leaked into acme's summary.
  store.store_scan(make_envelope({make_finding("x", 1000.0, "other")}, "other"));

  const Json summary = store.summarize_waste("acme");
  // The keys are compared as a list, so their order is part of what is tested, not just their
  // presence.
  std::vector<std::string> keys;
  for (const auto& [key, value] : summary.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"tenant_id", "total_findings", "total_monthly_waste_usd",
                                      "total_annual_waste_usd", "total_cumulative_waste_usd",
                                      "total_adjusted_monthly_waste_usd", "pricing_basis",
                                      "by_category", "by_confidence", "by_impact_scope",
                                      "by_priority", "by_drift_status", "pricing_caveat"}));
  EXPECT_EQ(summary["tenant_id"], "acme");
  EXPECT_EQ(summary["total_findings"], 10);
  EXPECT_EQ(summary["total_monthly_waste_usd"], 10.0);  // 10.004
  // Twelve times the rounded monthly total: 10.0 * 12 = 120.0. Starting from the unrounded 10.004
  // would give 120.048 and so 120.05.
  EXPECT_EQ(summary["total_annual_waste_usd"], 120.0);
  // The amounts add up to 10.004 and the cumulative ones to 30.012, which is rounded after
  // summing.
  EXPECT_EQ(summary["total_cumulative_waste_usd"], 30.01);
  // Nothing to add up gives the database's whole 0, which stays whole.
  EXPECT_TRUE(summary["total_adjusted_monthly_waste_usd"].is_number_integer());
  EXPECT_EQ(summary["total_adjusted_monthly_waste_usd"], 0);
  EXPECT_TRUE(summary["total_monthly_waste_usd"].is_number_float());
  EXPECT_EQ(summary["pricing_basis"], "mixed");
  // Groups are rounded after adding: idle is 1.0 + 1.675 + 0.004 + 1.0 + 2.0 + 1.0 = 6.679, so
  // 6.68. Orphaned has one amount, 1.325, whose double lies just below it and gives 1.32. Findings
  // without an amount still count, as the 3 shows.
  EXPECT_EQ(summary["by_category"],
            (Json{{"idle", {{"count", 6}, {"monthly_waste_usd", 6.68}}},
                  {"modernization", {{"count", 1}, {"monthly_waste_usd", 2.0}}},
                  {"orphaned", {{"count", 3}, {"monthly_waste_usd", 1.32}}}}));
  EXPECT_EQ(summary["by_confidence"]["LOW"], (Json{{"count", 3}, {"monthly_waste_usd", 2.0}}));
  EXPECT_EQ(summary["by_impact_scope"],
            (Json{{"LOW", {{"count", 10}, {"monthly_waste_usd", 10.0}}}}));
  // Null and empty labels (and drift statuses) are one group, counted and added up together.
  EXPECT_EQ(summary["by_priority"], (Json{{"unscored", {{"count", 5}, {"monthly_waste_usd", 4.0}}},
                                          {"P1", {{"count", 3}, {"monthly_waste_usd", 4.0}}},
                                          {"P2", {{"count", 1}, {"monthly_waste_usd", 0.0}}},
                                          {"P3", {{"count", 1}, {"monthly_waste_usd", 2.0}}}}));
  // Missing and empty statuses share "none": findings 2, 5, 7 and 10 have no status, 3 and 9 an
  // empty one.
  EXPECT_EQ(summary["by_drift_status"], (Json{{"none", 6}, {"NEW", 3}, {"RECURRING", 1}}));
  EXPECT_EQ(summary["pricing_caveat"],
            "Estimates use public on-demand pricing and do not reflect commitment discounts, "
            "negotiated rates, or EDP terms. Actual savings may be lower.");

  // The first scan holds six findings. Had the drift status or the limit been applied, the count
  // below would be 2 or 1.
  FindingFilter one_scan;
  one_scan.scan_id = first;
  one_scan.drift_status = "NEW";  // plays no part in a summary
  one_scan.limit = 1;
  const Json scoped = store.summarize_waste("acme", one_scan);
  EXPECT_EQ(scoped["total_findings"], 6);
  EXPECT_EQ(scoped["total_monthly_waste_usd"], 4.68);  // 4.679
  EXPECT_EQ(scoped["pricing_basis"], "mixed");         // over every scan of the tenant

  const Json nobody = store.summarize_waste("nobody");
  EXPECT_EQ(nobody["total_findings"], 0);
  // With no rows to add up the total stays a whole 0, so a reader of the summary must accept an
  // integer as well as a float here.
  EXPECT_TRUE(nobody["total_monthly_waste_usd"].is_number_integer());
  EXPECT_EQ(nobody["total_annual_waste_usd"], 0);
  EXPECT_EQ(nobody["pricing_basis"], "on-demand");
  EXPECT_EQ(nobody["by_category"], Json::object());
}

// A basis counts once however many findings share it, and an empty one does not count: an empty
// text next to "actual" gives "actual", and empty texts alone give the same answer as no findings.
TEST_F(FindingsStoreTest, ThePricingBasisOfATenant) {
  const struct {
    std::vector<std::string> bases;
    std::string expected;
  } cases[] = {
      {{}, "on-demand"},
      {{"actual", "actual"}, "actual"},
      {{"on-demand", "cur-amortized"}, "mixed"},
      {{"", ""}, "on-demand"},
      {{"", "actual"}, "actual"},
  };
  int tenant = 0;
  for (const auto& c : cases) {
    // The basis is taken over all scans of a tenant, so every case needs a tenant of its own in
    // the shared database.
    const std::string id = "t" + std::to_string(++tenant);
    core::FindingList findings;
    for (const auto& basis : c.bases) {
      findings.push_back(make_finding(basis, 1.0, id));
      findings.back()->pricing_basis = basis;
    }
    store.store_scan(make_envelope(findings, id));
    EXPECT_EQ(store._derive_pricing_basis(id), c.expected) << id;
  }
}

TEST_F(FindingsStoreTest, TwoStoresWritingOneFileWaitForEachOther) {
  FindingsStore writer(file("shared.db")), other(file("shared.db"));
  // Both stores are opened before the lock is taken, so the wait under test falls in store_scan
  // and not in init_db.
  writer.init_db();
  other.init_db();
  // IMMEDIATE takes the write lock at once; a plain BEGIN would take none until the first write,
  // and the other store would have nothing to wait for.
  writer.db().execute_script("BEGIN IMMEDIATE");
  // Releases the lock after 200 ms, well within the 5000 ms of kBusyTimeoutMs. The main thread
  // leaves writer alone until the join, so its connection is used by one thread at a time.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    writer.db().execute_script("COMMIT");
  });
  // The macro catches an exception and carries on, so join is reached. Unwinding past a thread
  // that is still joinable would end the whole test program.
  EXPECT_NO_THROW(other.store_scan(make_envelope({make_finding("vol-1")})));
  release.join();
  EXPECT_EQ(writer.list_findings("acme").size(), 1u);
}

}  // namespace
}  // namespace tallymere::store
