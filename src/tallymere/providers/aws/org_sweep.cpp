/*
 * Scans every account of an organisation with the same rules and merges the outcomes into one
 * result. The accounts are discovered and filtered first; then each gets a session, is scanned,
 * and adds its findings or its failure under one lock. With one worker this happens on the calling
 * thread, otherwise on a pool that reports each finished account through a queue. A failing
 * account is recorded and does not stop the others, whereas an error during discovery ends the
 * whole scan. Accounts appear in the result in the order they finish.
 */
#include "tallymere/providers/aws/org_sweep.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "tallymere/base/errors.h"
#include "tallymere/base/log.h"
#include "tallymere/base/modules.h"
#include "tallymere/base/numbers.h"

namespace tallymere::providers::aws {
namespace {

const base::Logger logger("tallymere.providers.aws.org_sweep");

// Used when the options name no console. It is built on first use and then shared, and it writes
// to standard error, which leaves standard output free.
base::Console& standard_error_console() {
  static base::Console console(stderr, base::TALLYMERE_THEME);
  return console;
}

// A finding without an estimate adds nothing to the sum.
double waste_of(const core::FindingList& findings) {
  double sum = 0.0;
  for (const auto& finding : findings) sum += finding->estimated_monthly_waste_usd.value_or(0.0);
  return sum;
}

// A failed call and an answer without "Account" both give nullopt. The scan then cannot tell which
// account is its own and tries to assume the role in each of them.
std::optional<std::string> management_account_id(const SafeSession& session) {
  try {
    Json identity = session.client("sts", "us-east-1")->call("get_caller_identity");
    return identity.at("Account").get<std::string>();
  } catch (...) {
    return std::nullopt;
  }
}

// Square brackets are console markup, so account names, error texts and even the "[1/5]" label
// have to pass through here before printing.
std::string esc(const std::string& text) { return base::escape_markup(text); }

}  // namespace

// exclude_accounts_ is filled from options_, not from the parameter, which has been moved from by
// then. Members are initialised in the order the class declares them, so options_ must be declared
// before exclude_accounts_.
MultiAccountScanner::MultiAccountScanner(SafeSession management_session, std::string role_name,
                                         std::vector<RulePtr> rules, Options options)
    : management_session_(std::move(management_session)),
      role_name_(std::move(role_name)),
      rules_(std::move(rules)),
      options_(std::move(options)),
      exclude_accounts_(options_.exclude_accounts.begin(), options_.exclude_accounts.end()) {}

ScanResult MultiAccountScanner::_scan_account(
    const AccountInfo&, const SafeSession& session,
    const std::optional<std::vector<std::string>>& regions,
    const ProgressCallback& on_rule_progress, const core::ScanOptions& options) const {
  // The callback has its own parameter, so a second one among the extras is refused. The exception
  // leaves the account's task and ends up as that account's failure.
  if (options.extras.contains("on_progress"))
    throw TypeError("scan_with_status() got multiple values for argument 'on_progress'");
  // Each account gets its own scanner bound to its session. With several workers this runs on
  // several threads at once, and the rules, the estimator and the callback go to all of those
  // scans.
  AWSScanner scanner(session, rules_, options_.cost_estimator, options_.exemption_checker,
                     options_.tenant_id);
  return scanner.scan_with_status(regions, on_rule_progress, options);
}

MultiAccountScanResult MultiAccountScanner::scan(
    const std::optional<std::vector<std::string>>& regions,
    const ProgressCallback& on_rule_progress, const core::ScanOptions& options) const {
  base::Console& console = options_.console ? *options_.console : standard_error_console();
  std::vector<AccountInfo> accounts = discover_accounts(management_session_);
  if (!exclude_accounts_.empty()) {
    const std::size_t before = accounts.size();
    std::erase_if(accounts,
                  [&](const AccountInfo& a) { return exclude_accounts_.contains(a.account_id); });
    if (const std::size_t removed = before - accounts.size(); removed != 0)
      console.print("[muted]Excluded " + std::to_string(removed) + " account(s)[/muted]");
  }
  console.print("[heading]Organization scan:[/heading] " + std::to_string(accounts.size()) +
                " accounts, " + std::to_string(rules_.size()) + " rules");
  // Looked up once, before the workers start, and only read afterwards.
  const std::optional<std::string> management_id = management_account_id(management_session_);

  // Each account resolves its own identifier.
  core::ScanOptions forwarded = options;
  // One fixed identifier would be applied to the scan of every account, so it is dropped from the
  // copy; the caller's options stay unchanged.
  if (forwarded.account_id) {
    logger.warning("Ignoring account_id %s: each account of the organization resolves its own",
                   *forwarded.account_id);
    forwarded.account_id.reset();
  }

  MultiAccountScanResult result;
  // Guards result and the console lines printed while accounts are being scanned.
  std::mutex lock;
  const std::size_t total = accounts.size();

  // Handles one account from session to summary line. idx counts from 1 for display, and total is
  // the number left after the exclusions.
  auto scan_single_account = [&](std::size_t idx, const AccountInfo& account) {
    const std::string label = "[" + std::to_string(idx) + "/" + std::to_string(total) + "]";
    const std::string heading = esc(label) + " Scanning " + esc(account.account_id) + " (" +
                                esc(account.account_name) + ")... ";
    std::optional<SafeSession> session;
    // The management session already belongs to this account, so it is used directly and no role
    // is assumed.
    if (management_id && *management_id == account.account_id) {
      session = management_session_;
    } else {
      try {
        session = assume_role_session(management_session_, account.account_id, role_name_,
                                      options_.external_id);
      } catch (...) {
        const std::string error = base::current_exception_text();
        std::lock_guard guard(lock);
        result.failed_accounts.push_back({account.account_id, account.account_name, error});
        console.print(heading + "[error]FAILED[/error]: " + esc(error));
        // A refused role is fully dealt with here. Returning normally keeps the account from being
        // recorded a second time as an escaped error.
        return;
      }
    }
    // Runs without the lock; holding it here would make the workers scan one after another.
    ScanResult scanned = _scan_account(account, *session, regions, on_rule_progress, forwarded);
    const double waste = waste_of(scanned.findings);
    // Findings, failed rules and summary go in under one lock, so the findings of an account stay
    // together in the merged list.
    std::lock_guard guard(lock);
    result.findings.insert(result.findings.end(), scanned.findings.begin(), scanned.findings.end());
    result.failed_rules.insert(result.failed_rules.end(), scanned.failed_rules.begin(),
                               scanned.failed_rules.end());
    // The rounding affects this account's summary only. The closing total is summed from the
    // findings: three accounts with 0.004 each show 0.00 here but give 0.012 in total, printed as
    // 0.01.
    result.account_results.push_back(
        {account.account_id, account.account_name, static_cast<int>(scanned.findings.size()),
         base::round_to(waste, 2), static_cast<int>(scanned.failed_rules.size())});
    console.print(heading + "[success]" + std::to_string(scanned.findings.size()) +
                  " findings[/success] ($" + base::grouped(waste, 2) + "/mo)");
  };
  // An error that escaped an account's task; handled on the calling thread.
  auto record_escaped = [&](const AccountInfo& account, const std::string& error) {
    logger.error("Unexpected error scanning %s: %s", account.account_id, error);
    std::lock_guard guard(lock);
    result.failed_accounts.push_back({account.account_id, account.account_name, error});
  };

  // Zero workers would start no thread, and the collecting loop below would wait for ever.
  if (options_.max_workers < 1) throw ValueError("max_workers must be greater than 0");
  if (options_.max_workers == 1) {
    for (std::size_t i = 0; i < total; ++i) {
      try {
        scan_single_account(i + 1, accounts[i]);
      } catch (...) {
        record_escaped(accounts[i], base::current_exception_text());
      }
    }
  } else {
    // Workers take the accounts in list order; the calling thread collects them as they end.
    struct Finished {
      // Counts from 0 and indexes accounts, unlike the number that is printed.
      std::size_t index;
      std::optional<std::string> error;
    };
    std::atomic<std::size_t> next{0};
    std::deque<Finished> finished;
    std::mutex finished_mutex;
    std::condition_variable finished_signal;
    auto worker = [&] {
      // The atomic increment gives each index to exactly one worker. With 3 accounts and 2
      // workers, 0, 1 and 2 are handed out, and each worker stops once it draws 3 or more.
      for (std::size_t i = next++; i < total; i = next++) {
        Finished done{i, std::nullopt};
        // An exception that left the thread function would end the program. Catching it also makes
        // sure that one entry is queued per account, which the collecting loop counts on.
        try {
          scan_single_account(i + 1, accounts[i]);
        } catch (...) {
          done.error = base::current_exception_text();
        }
        std::lock_guard guard(finished_mutex);
        finished.push_back(std::move(done));
        finished_signal.notify_one();
      }
    };
    // Declared after the queue, the mutex and the signal, so it is destroyed before them: the
    // threads are joined while everything they use still exists.
    std::vector<std::jthread> pool;
    // Starts no more threads than there are accounts: 8 workers for 3 accounts give 3 threads, and
    // no accounts give none.
    for (int w = 0; w < options_.max_workers && static_cast<std::size_t>(w) < total; ++w)
      pool.emplace_back(worker);
    for (std::size_t collected = 0; collected < total; ++collected) {
      std::unique_lock wait(finished_mutex);
      // The condition covers spurious wake-ups and entries queued before the wait began.
      finished_signal.wait(wait, [&] { return !finished.empty(); });
      Finished done = std::move(finished.front());
      finished.pop_front();
      // Released before the error is logged, so workers can go on queueing, and so that this mutex
      // and the result lock are not held together.
      wait.unlock();
      if (done.error) record_escaped(accounts[done.index], *done.error);
    }
  }

  // The workers have been joined by now, so result is read without the lock.
  const double total_waste = waste_of(result.findings);
  console.print("\n[accent.bold]Organization scan complete:[/accent.bold] " +
                std::to_string(result.findings.size()) + " findings across " +
                std::to_string(result.account_results.size()) + " accounts ($" +
                base::grouped(total_waste, 2) + "/mo)");
  if (!result.failed_accounts.empty())
    console.print("[warning]" + std::to_string(result.failed_accounts.size()) +
                  " account(s) failed (see warnings above)[/warning]");
  return result;
}

}  // namespace tallymere::providers::aws

TALLYMERE_MODULE_INIT {}
