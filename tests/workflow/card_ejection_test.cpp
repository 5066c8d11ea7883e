// The ejection guard on a real manager with jobs placed in their states: which job may eject
// its card, in which order the refusals come, what is stored, and how the drive's departure is
// watched. The system underneath is a fake whose drives are the folders under /media.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "core/ids.hpp"
#include "manager_fixture.hpp"
#include "sample_job.hpp"
#include "support/eject_refusal.hpp"
#include "workflow/card_ejection.hpp"

namespace veldan::workflow::testing {
namespace {

using core::Json;
using namespace std::chrono_literals;

constexpr const char* NO_DRIVE = "Ejeção disponível apenas para cartão/unidade local montada no sistema.";

class FakeEjector final : public devices::CardEjector {
public:
    bool windows = true;
    std::optional<std::string> probe_refusal;
    std::optional<std::string> request_refusal;
    std::uint32_t disk_number = 3;
    std::vector<std::uint32_t> removed_with = {3};
    // The drive is gone from this test on (1 = the first); never when empty.
    std::optional<int> gone_at_test;
    std::function<void()> during_request;
    std::vector<std::string> calls;
    int presence_tests = 0;

    bool names_windows() const override { return windows; }
    std::string drive_of(const std::string& source) override {
        const std::size_t end = source.find('/', std::string_view("/media/").size());
        if (!source.starts_with("/media/")) throw core::EjectError(NO_DRIVE);
        return source.substr(0, end);
    }
    std::string drive_name(const std::string& drive) override { return "«" + drive + "»"; }
    devices::DeviceIdentity probe_removable_disk(const std::string& source) override {
        calls.push_back("probe " + source);
        if (probe_refusal) throw core::EjectError(*probe_refusal);
        return {disk_number, "USB", "USBSTOR\\DISK&VEN_SD", "SD Reader", drive_of(source)};
    }
    std::vector<std::uint32_t> disks_removed_with(const devices::DeviceIdentity&) override { return removed_with; }
    devices::EjectRequest request_eject(const devices::DeviceIdentity& identity) override {
        calls.push_back("request " + identity.letter);
        if (during_request) during_request();
        if (request_refusal) throw core::EjectError(*request_refusal);
        return {"pnp", identity.model, identity.bus_type, "USB\\VID_0BDA&PID_0158\\1",
                "Windows aceitou a remoção segura do dispositivo."};
    }
    bool drive_present(const std::string&) override {
        ++presence_tests;
        return !gone_at_test || presence_tests < *gone_at_test;
    }
};

class CardEjection : public WorkflowTest {
public:
    void SetUp() override {
        WorkflowTest::SetUp();
        manager = std::make_unique<WorkflowManager>(data(), false);
        volumes = {devices::Volume{"/media/CARTAO", "CARTAO", "Removível / SD / USB", 1, 1, 3, 305419896}};
    }

    // A "master" job whose primary copy is verified, distributing from the primary folder.
    JobRecord verified_card(const std::string& source = "/media/CARTAO/DCIM") {
        JobRecord job = sample_job(core::new_id());
        job.state = DISTRIBUTING;
        job.stage = std::string(STAGE_DISTRIBUTION);
        job.request.source = source;
        job.request.source_volume = SourceVolumeIdentity{"/media/CARTAO", 305419896, 3};
        return job;
    }

    std::string place(JobRecord job) {
        const std::string id = job.id;
        std::lock_guard guard(manager->test_lock());
        manager->test_db().save(job);
        manager->test_jobs().push_back(std::make_unique<JobRecord>(std::move(job)));
        return id;
    }

    Json eject(const std::string& id) {
        EjectionSystem system{ejector, [this] { return volumes; },
                              [this](std::chrono::milliseconds wait) { waits.push_back(wait); }};
        return manager->eject_card(id, system);
    }

    std::string refusal_of(const std::string& id) {
        return veldan::testing::eject_refusal([&] { eject(id); });
    }

    std::vector<OperationEvent> events(const std::string& id) const { return manager->test_db().events(id); }

    std::unique_ptr<WorkflowManager> manager;
    FakeEjector ejector;
    std::vector<devices::Volume> volumes;
    std::vector<std::chrono::milliseconds> waits;
};

constexpr const char* NOT_VERIFIED = "A cópia principal ainda não está verificada; ejeção bloqueada.";
constexpr const char* NEEDED_ELSEWHERE =
    "Outro backup pendente/ativo depende desta mídia. Conclua ou cancele antes de ejetar.";
constexpr const char* OTHER_MEDIUM = "A mídia conectada não corresponde ao cartão verificado. Ejeção bloqueada.";
constexpr const char* DISK_CHANGED = "O disco físico conectado mudou. Ejeção bloqueada.";

// Another job in `state` and `stage`, on the card's drive unless told otherwise.
void other_job(CardEjection& test, JobState state, std::string_view stage,
               const std::string& source = "/media/CARTAO/DCIM/100", std::optional<std::int64_t> disk = std::nullopt) {
    JobRecord other = test.verified_card(source);
    other.state = state;
    other.stage = std::string(stage);
    other.request.source_volume->disk = disk;
    test.place(other);
}

struct RefusalCase {
    std::string name;
    // Shapes the job to eject, the machine and the other jobs.
    std::function<void(JobRecord& job, CardEjection& test)> arrange;
    std::string refusal;
    // Whether the refusal comes only after the device was asked about.
    bool probed;
};

TEST_F(CardEjection, EachRefusalInItsOrderStoresNothingAndChangesNoJob) {
    const std::vector<RefusalCase> cases = {
        {"not verified: direct job still copying the card",
         [](JobRecord& job, CardEjection&) {
             job.request.mode = std::string(MODE_DIRECT);
             job.state = DIRECT_COPY;
             job.stage = std::string(STAGE_DIRECT);
         },
         NOT_VERIFIED, false},
        {"not verified: the card is being read again",
         [](JobRecord& job, CardEjection&) { job.state = INTERRUPTED; },
         NOT_VERIFIED, false},
        {"a network source has no drive",
         [](JobRecord& job, CardEjection&) { job.request.source = "/mnt/nas/cartao"; }, NO_DRIVE, false},
        {"another job queued on the same drive",
         [](JobRecord&, CardEjection& test) { other_job(test, QUEUED, STAGE_QUEUE); },
         NEEDED_ELSEWHERE, false},
        {"another job left interrupted on the same drive",
         [](JobRecord&, CardEjection& test) { other_job(test, INTERRUPTED, STAGE_SOURCE); },
         NEEDED_ELSEWHERE, false},
        {"another job paused while it copies the card",
         [](JobRecord&, CardEjection& test) { other_job(test, PAUSED, STAGE_PRIMARY); },
         NEEDED_ELSEWHERE, false},
        {"another drive of the same recorded disk",
         [](JobRecord&, CardEjection& test) { other_job(test, INGESTING, STAGE_PRIMARY, "/media/OUTRO", 3); },
         NEEDED_ELSEWHERE, false},
        {"another card in the drive",
         [](JobRecord&, CardEjection& test) { test.volumes[0].volume_serial = 7; },
         OTHER_MEDIUM, false},
        {"the card already removed",
         [](JobRecord&, CardEjection& test) { test.volumes.clear(); },
         OTHER_MEDIUM, false},
        {"an internal disk",
         [](JobRecord&, CardEjection& test) {
             test.ejector.probe_refusal = "Este leitor não pode ser ejetado pelo programa: ejete o cartão pelo sistema antes de retirá-lo.";
         },
         "Este leitor não pode ser ejetado pelo programa: ejete o cartão pelo sistema antes de retirá-lo.", true},
        {"the physical disk changed",
         [](JobRecord&, CardEjection& test) { test.ejector.disk_number = 4; },
         DISK_CHANGED, true},
        {"a card in another slot of the same reader is still being copied",
         [](JobRecord&, CardEjection& test) {
             test.ejector.removed_with = {3, 5};
             other_job(test, INGESTING, STAGE_PRIMARY, "/media/TERCEIRO", 5);
         },
         NEEDED_ELSEWHERE, true},
    };
    for (const auto& expected : cases) {
        SCOPED_TRACE(expected.name);
        manager = std::make_unique<WorkflowManager>(temp / ("data-" + core::new_id()), false);
        ejector = FakeEjector{};
        volumes = {devices::Volume{"/media/CARTAO", "CARTAO", "Removível / SD / USB", 1, 1, 3, 305419896}};
        JobRecord job = verified_card();
        expected.arrange(job, *this);
        const std::string id = place(job);
        const JobRecord before = record_of(*manager, id);

        EXPECT_EQ(refusal_of(id), expected.refusal);
        EXPECT_EQ(!ejector.calls.empty(), expected.probed);
        EXPECT_EQ(std::count_if(ejector.calls.begin(), ejector.calls.end(),
                                [](const std::string& call) { return call.starts_with("request"); }),
                  0);
        EXPECT_TRUE(events(id).empty());
        EXPECT_EQ(record_of(*manager, id).state, before.state);
        EXPECT_EQ(record_of(*manager, id).stage, before.stage);
    }
}

TEST_F(CardEjection, AnUnknownJobIsRefused) {
    EXPECT_EQ(refusal_of("000000000000"), "Trabalho não encontrado.");
}

TEST_F(CardEjection, JobsThatNoLongerReadTheCardDoNotBlockIt) {
    const std::vector<std::pair<JobState, std::string_view>> others = {
        {PAUSED, STAGE_DISTRIBUTION}, {PAUSED, STAGE_CHECK}, {VERIFIED, STAGE_DONE}, {CANCELLED, STAGE_CANCELLED},
        {PENDING_DISTRIBUTION, STAGE_DISTRIBUTION}, {ERROR, STAGE_FAILURE}};
    for (const auto& [state, stage] : others) {
        JobRecord other = verified_card("/media/CARTAO/DCIM/101");
        other.state = state;
        other.stage = std::string(stage);
        place(other);
    }
    // Also a job on a disk nobody knows: an unknown disk never matches.
    JobRecord unknown = verified_card("/media/OUTRO");
    unknown.state = QUEUED;
    unknown.request.source_volume->disk.reset();
    place(unknown);
    ejector.gone_at_test = 1;
    EXPECT_TRUE(eject(place(verified_card()))["completed"].get<bool>());
}

TEST_F(CardEjection, ADirectJobMayEjectOnceFinished) {
    JobRecord job = verified_card();
    job.request.mode = std::string(MODE_DIRECT);
    job.state = VERIFIED;
    job.stage = std::string(STAGE_DONE);
    ejector.gone_at_test = 1;
    EXPECT_TRUE(eject(place(job))["completed"].get<bool>());
}

TEST_F(CardEjection, ARefusalByTheSystemIsStoredAsAWarningAndPassedOn) {
    const std::string veto =
        "Windows recusou a ejeção: um aplicativo está usando a unidade: explorer.exe. Feche janelas do Explorador, "
        "visualizadores e editores que usam o cartão e tente novamente.";
    ejector.request_refusal = veto;
    const std::string id = place(verified_card());
    EXPECT_EQ(refusal_of(id), veto);
    const auto stored = events(id);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].level, "AVISO");
    EXPECT_EQ(stored[0].message, "Ejeção recusada: " + veto);
    EXPECT_EQ(record_of(*manager, id).state, DISTRIBUTING);
}

TEST_F(CardEjection, ADriveThatGoesAtTheThirdTestIsConfirmed) {
    ejector.gone_at_test = 3;
    const std::string id = place(verified_card());
    const Json result = eject(id);
    const Json expected = {{"requested", true},
                           {"method", "pnp"},
                           {"device", "SD Reader"},
                           {"bus", "USB"},
                           {"node", "USB\\VID_0BDA&PID_0158\\1"},
                           {"message", "Ejeção confirmada: a unidade «/media/CARTAO» não está mais montada. O cartão pode ser retirado."},
                           {"completed", true}};
    EXPECT_EQ(result, expected);
    EXPECT_EQ(ejector.presence_tests, 3);
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{250ms, 250ms}));
    const auto stored = events(id);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].level, "INFO");
    EXPECT_EQ(stored[0].message, "Resultado da solicitação de ejeção segura.");
    EXPECT_EQ(stored[0].payload, expected);
    EXPECT_EQ(record_of(*manager, id).state, DISTRIBUTING);
}

TEST_F(CardEjection, ADriveThatStaysIsNotCompletedAndWarnsTheOperator) {
    struct Case {
        bool windows;
        std::string message;
    };
    const std::vector<Case> cases = {
        {true,
         "Windows aceitou o pedido, mas a unidade ainda aparece. NÃO retire o cartão; confirme a remoção segura pelo "
         "Windows."},
        {false,
         "O sistema aceitou o pedido, mas a unidade ainda aparece. NÃO retire o cartão; confirme a remoção segura pelo "
         "sistema."},
    };
    for (const auto& expected : cases) {
        ejector = FakeEjector{};
        ejector.windows = expected.windows;
        waits.clear();
        const Json result = eject(place(verified_card()));
        EXPECT_FALSE(result["completed"].get<bool>());
        EXPECT_EQ(result["message"], expected.message);
        EXPECT_EQ(ejector.presence_tests, 24);
        EXPECT_EQ(waits.size(), 24u);
    }
}

TEST_F(CardEjection, NoJobChangesWhileTheRequestRuns) {
    const std::string id = place(verified_card());
    ejector.gone_at_test = 1;
    ejector.during_request = [this] {
        auto other_thread = std::async(std::launch::async, [this] {
            const bool taken = manager->test_lock().try_lock();
            if (taken) manager->test_lock().unlock();
            return taken;
        });
        EXPECT_FALSE(other_thread.get());
    };
    EXPECT_TRUE(eject(id)["completed"].get<bool>());
}

}  // namespace
}  // namespace veldan::workflow::testing
