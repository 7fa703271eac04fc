// The model proof's remembered verdict. Proofs are counted by proving through
// a script that notes each run and then becomes the worker in its proof mode,
// so that a skipped proof is seen, not timed.
#include "worker/proof_cache.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "live_test_support.h"
#include "program_run.h"
#include "support/no_microphone.h"

namespace voice {
namespace {

namespace fs = std::filesystem;
using live::TempDir;

const std::string WORKER = std::string(VOICE_WORKER_BUILD_DIR) + "/voice-worker";

// Changes only the modification time; the contents stay as they are.
void move_time(const fs::path& path, std::chrono::seconds by) {
  fs::last_write_time(path, fs::last_write_time(path) + by);
}

// A verdict file holding `bytes` in the cache folder `folder`.
void verdict(const fs::path& folder, const std::string& bytes) {
  fs::create_directories(folder);
  testing::write_text(folder / "model-proof", bytes);
}

// Everything under `folder`, by relative path.
std::set<std::string> listing(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    names.insert(entry.path().lexically_relative(folder).string());
  return names;
}

// The synthetic model is made once for the suite, and each test works on its own copy, cache
// folder and proving script, so it may spoil them freely. The script adds a line to proofs_ for
// each run, and proofs_for compares the line count before and after a call to tell whether the
// proof ran or was skipped.
class ProofCache : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Held by pointer so that TearDownTestSuite decides when the shared model is removed.
    suite_dir_ = new TempDir();
    good_ = live::synthetic_model(suite_dir_->path());
  }
  static void TearDownTestSuite() {
    delete suite_dir_;
    suite_dir_ = nullptr;
  }

  void SetUp() override {
    model_ = dir_ / "model";
    fs::copy(good_, model_, fs::copy_options::recursive);
    write_prover();
  }

  // The proving program; `first` is a shell line that it runs before it proves.
  void write_prover(const std::string& first = "") {
    // The line is noted before the proof, so a refused proof counts too. exec then replaces the
    // shell with the worker, which gets the arguments unchanged and whose exit status is the
    // script's own.
    testing::write_text(prover_, "#!/bin/sh\n" + first + "\necho proof >> '" + proofs_.string() + "'\nexec '" + WORKER +
                                     "' \"$@\"\n");
    // A newly written file is not executable, and the script must be started as a program.
    fs::permissions(prover_, fs::perms::owner_all);
  }

  // Before the first proof the file does not exist; it reads as empty and gives 0.
  int proofs() const {
    const std::string noted = testing::read_text(proofs_);
    return static_cast<int>(std::count(noted.begin(), noted.end(), '\n'));
  }

  // Proofs that one verify_model_once ran; "refused" when it threw.
  int proofs_for(const fs::path& cache, bool* refused = nullptr) {
    const int before = proofs();
    try {
      verify_model_once(model_.string(), prover_.string(), cache);
      if (refused != nullptr) *refused = false;
    } catch (const std::runtime_error& error) {
      // A caller that passes no `refused` expects a pass, so a refusal fails the test here.
      if (refused == nullptr) ADD_FAILURE() << error.what();
      else *refused = true;
    }
    return proofs() - before;
  }

  static inline TempDir* suite_dir_ = nullptr;
  static inline std::string good_;
  // The order of these members matters: dir_ is initialised from dir_holder_, and the cache,
  // prover and tally paths from dir_.
  TempDir dir_holder_;
  fs::path dir_ = dir_holder_.path();
  fs::path model_;
  fs::path cache_ = dir_ / "cache";
  fs::path prover_ = dir_ / "prove";
  fs::path proofs_ = dir_ / "proofs";
};

// The steps build on one another: each changes the state the last one left. After each change the
// first call must prove once; the second must prove 0 times after a pass and once more after a
// refusal. So the spoilt model gives 1 and 1, and the mended one 1 and 0.
TEST_F(ProofCache, ARememberedPassIsNotProvenAgainUntilSomethingItDependsOnChanges) {
  const fs::path mdl = model_ / "am" / "final.mdl";
  const std::string good_mdl = testing::read_text(mdl);
  struct Step {
    const char* change;
    std::function<void()> make;
    bool refused;
  };
  const std::vector<Step> steps = {
      {"nothing yet", [] {}, false},
      {"a model file's time moved", [&] { move_time(model_ / "conf" / "model.conf", std::chrono::seconds(1)); }, false},
      {"a model file rewritten with its own bytes and its time put back",
       [&] {
         // Bytes and modification time both end as they were, so this step passes only if the
         // write is noticed by something else about the file.
         const auto time = fs::last_write_time(model_ / "graph" / "HCLG.fst");
         testing::write_text(model_ / "graph" / "HCLG.fst", testing::read_text(model_ / "graph" / "HCLG.fst"));
         fs::last_write_time(model_ / "graph" / "HCLG.fst", time);
       },
       false},
      {"a file added", [&] { testing::write_text(model_ / "graph" / "extra.txt", "x\n"); }, false},
      {"a file removed", [&] { fs::remove(model_ / "graph" / "extra.txt"); }, false},
      {"a model folder copied out and linked back",
       [&] {
         // The folder's contents stay the same but are now reached through a link. The step after
         // this one changes a file behind that link, so a check that did not follow links would
         // miss it.
         fs::copy(model_ / "conf", dir_ / "conf-elsewhere", fs::copy_options::recursive);
         fs::remove_all(model_ / "conf");
         fs::create_directory_symlink(dir_ / "conf-elsewhere", model_ / "conf");
       },
       false},
      {"a file behind the link changed", [&] { move_time(model_ / "conf" / "model.conf", std::chrono::seconds(1)); },
       false},
      {"the proving program changed", [&] { move_time(prover_, std::chrono::seconds(1)); }, false},
      {"am/final.mdl spoilt", [&] { testing::write_text(mdl, "not a model\n"); }, true},
      {"am/final.mdl mended", [&] { testing::write_text(mdl, good_mdl); }, false},
  };
  for (const Step& step : steps) {
    step.make();
    bool refused = false;
    EXPECT_EQ(proofs_for(cache_, &refused), 1) << step.change;
    EXPECT_EQ(refused, step.refused) << step.change;
    EXPECT_EQ(proofs_for(cache_, &refused), step.refused ? 1 : 0)
        << step.change << ": a pass is remembered, a refusal never";
    EXPECT_EQ(refused, step.refused) << step.change;
  }
  // Exactly one file after all the steps: no older verdicts and no temporary files pile up.
  EXPECT_EQ(listing(cache_), (std::set<std::string>{"model-proof"}));
  EXPECT_EQ(testing::read_text(cache_ / "model-proof"), proof_key(model_.string(), prover_.string()));
}

// The proving program adds a file to the model, once, before it proves.
TEST_F(ProofCache, AModelChangedWhileItIsProvenIsProvenAgain) {
  // The key taken before the first proof no longer fits the model after it, so that pass must not
  // count for the changed model. The second proof finds the file present and changes nothing, so
  // its pass is remembered and the third call proves nothing.
  const fs::path late = model_ / "graph" / "late.txt";
  // Without the existence test each proof would write the file again, and the model would never
  // hold still long enough to be remembered.
  write_prover("[ -e '" + late.string() + "' ] || echo x > '" + late.string() + "'");
  EXPECT_EQ(proofs_for(cache_), 1);
  EXPECT_EQ(proofs_for(cache_), 1) << "the pass was remembered for the model as it became during its proof";
  EXPECT_EQ(proofs_for(cache_), 0);
}

TEST_F(ProofCache, ABrokenModelIsRefusedWithItsCauseEveryTime) {
  testing::write_text(model_ / "am" / "final.mdl", "not a model\n");
  for (int run = 0; run < 2; ++run) {
    try {
      verify_model_once(model_.string(), prover_.string(), cache_);
      ADD_FAILURE() << "the broken model passed";
    } catch (const std::runtime_error& error) {
      const std::string cause = "Failed to load model from " + model_.string() + ": the speech library refused it";
      // Only the start of the message is compared, so more detail may follow the cause.
      EXPECT_EQ(std::string(error.what()).rfind(cause, 0), 0u) << error.what();
    }
  }
  EXPECT_EQ(proofs(), 2);
  EXPECT_FALSE(fs::exists(cache_ / "model-proof"));
}

// No state of the cache may turn a good model into a refusal. Where the verdict cannot be written,
// each call proves again (1, then 1); where it is merely wrong, the first pass replaces it (1,
// then 0). The cut and the doubled key show that the whole text must match, not just a beginning.
TEST_F(ProofCache, ACacheThatCannotBeUsedOnlyCostsTheProof) {
  const std::string key = proof_key(model_.string(), prover_.string()).value();
  struct Case {
    const char* name;
    std::function<void(const fs::path& folder)> make;
    int second_proofs;  // once the first pass has tried to write its verdict
  };
  const std::vector<Case> cases = {
      {"the folder is a file", [](const fs::path& f) { testing::write_text(f, "x"); }, 1},
      {"the verdict is a folder", [](const fs::path& f) { fs::create_directories(f / "model-proof"); }, 1},
      {"garbage", [](const fs::path& f) { verdict(f, "\x01\xff\n"); }, 0},
      {"empty", [](const fs::path& f) { verdict(f, ""); }, 0},
      {"the key cut short", [&](const fs::path& f) { verdict(f, key.substr(0, key.size() - 1)); }, 0},
      {"the key with more after it", [&](const fs::path& f) { verdict(f, key + key); }, 0},
  };
  for (const Case& c : cases) {
    const fs::path folder = dir_ / c.name;
    c.make(folder);
    EXPECT_EQ(proofs_for(folder), 1) << c.name;
    EXPECT_EQ(proofs_for(folder), c.second_proofs) << c.name;
    // In the first case the path is a plain file, which cannot be listed.
    if (fs::is_directory(folder)) {
      for (const std::string& name : listing(folder))
        EXPECT_EQ(name.rfind("model-proof.", 0), std::string::npos) << c.name << ": a temporary file left: " << name;
    }
  }
  // An empty path means no cache, so both calls must prove.
  EXPECT_EQ(proofs_for({}), 1) << "no cache folder";
  EXPECT_EQ(proofs_for({}), 1) << "no cache folder";
}

// How many of the four prove is left open, since it depends on timing, and their overlapping
// counts are ignored. What must hold is the end state: one complete verdict, no temporary files,
// and a next call that skips the proof.
TEST_F(ProofCache, WorkersProvingAtOnceLeaveOneWholeVerdict) {
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) workers.emplace_back([this] { proofs_for(cache_); });
  for (std::thread& worker : workers) worker.join();
  EXPECT_EQ(listing(cache_), (std::set<std::string>{"model-proof"}));
  EXPECT_EQ(testing::read_text(cache_ / "model-proof"), proof_key(model_.string(), prover_.string()));
  EXPECT_EQ(proofs_for(cache_), 0);
}

// The function gets the two values as arguments, so the cases need not alter this process's
// environment. An empty folder in the table means that no cache is to be used.
TEST(UserCacheFolder, FollowsThePlatformsConvention) {
  struct Case {
    const char* home;
    const char* xdg_cache_home;
    const char* folder;
  };
#if defined(__APPLE__)
  // Here XDG_CACHE_HOME has no effect, and a missing or relative home gives no folder.
  const std::vector<Case> cases = {
      {"/Users/a", nullptr, "/Users/a/Library/Caches/voice-worker"},
      {"/Users/a", "/elsewhere", "/Users/a/Library/Caches/voice-worker"},
      {nullptr, nullptr, ""},
      {"relative", nullptr, ""},
  };
#else
  // An absolute XDG_CACHE_HOME wins, even without a home. An empty or relative one is passed over
  // in favour of .cache under the home, which must be absolute as well.
  const std::vector<Case> cases = {
      {"/home/a", nullptr, "/home/a/.cache/voice-worker"},
      {"/home/a", "/var/cache/a", "/var/cache/a/voice-worker"},
      {"/home/a", "", "/home/a/.cache/voice-worker"},
      {"/home/a", "relative", "/home/a/.cache/voice-worker"},
      {nullptr, "/var/cache/a", "/var/cache/a/voice-worker"},
      {nullptr, nullptr, ""},
      {"", nullptr, ""},
      {"relative", nullptr, ""},
  };
#endif
  for (const Case& c : cases) {
    // A null pointer must not be streamed as text, so the message puts a note in its place.
    EXPECT_EQ(user_cache_folder(c.home, c.xdg_cache_home), fs::path(c.folder))
        << (c.home ? c.home : "(no HOME)") << " " << (c.xdg_cache_home ? c.xdg_cache_home : "(no XDG_CACHE_HOME)");
  }
}

// The live worker remembers its pass in the user's cache folder, never in the
// model folder, under the key that lets the next start-up skip the proof.
TEST_F(ProofCache, TheLiveWorkerRemembersItsPassInTheUsersCache) {
  testing::NoMicrophone no_microphone;
  std::string home;
  // Finds the home folder that the worker will be given, which is not necessarily this process's
  // own; 5 is the length of "HOME=".
  for (const std::string& entry : no_microphone.env())
    if (entry.rfind("HOME=", 0) == 0) home = entry.substr(5);
  // Taken before any worker runs, to show at the end that none added or removed a file in the
  // model folder.
  const std::set<std::string> model_files = listing(model_);
  // The live worker proves with its own program, so the key is built on that program's resolved
  // path and not on the script.
  const std::string key = proof_key(model_.string(), fs::canonical(WORKER).string()).value();
  struct Case {
    const char* name;
    std::string xdg_cache_home;
    fs::path verdict;
  };
  // The second case passes XDG_CACHE_HOME empty, which counts as not set, so the verdict lands
  // under the home folder.
  const std::vector<Case> cases = {
      {"XDG_CACHE_HOME", cache_.string(), cache_ / "voice-worker" / "model-proof"},
      {"HOME", "", fs::path(home) / ".cache" / "voice-worker" / "model-proof"},
  };
  for (const Case& c : cases) {
    // The first start finds no verdict and must write it; the second must become ready with the
    // verdict in place and leave the same key.
    for (int start = 0; start < 2; ++start) {
      testing::WorkerLaunch launch = live::with_model(model_.string());
      launch.env = no_microphone.env();
      launch.env.push_back("XDG_CACHE_HOME=" + c.xdg_cache_home);
      live::GamePeer peer;
      ASSERT_TRUE(live::start_ready_worker(peer, model_.string(), launch)) << c.name;
      EXPECT_EQ(testing::read_text(c.verdict), key) << c.name << ", start " << start;
    }
  }
  EXPECT_EQ(listing(model_), model_files);
}

}  // namespace
}  // namespace voice
