#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "support/temp_dir.hpp"
#include "workflow/manager.hpp"
#include "workflow/request_tree.hpp"
#include "workflow/states.hpp"

namespace veldan::workflow {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::RequestTree;
using veldan::testing::TempDir;
using veldan::testing::write_file;

const std::string MERGE_WARNING =
    " arquivo com mesmo nome e conteúdo diferente: a cópia nova será gravada com sufixo _VELDAN_N; o existente "
    "não é alterado.";

std::vector<std::string> keys(const Json& object) {
    std::vector<std::string> names;
    for (const auto& [name, value] : object.items()) names.push_back(name);
    return names;
}

// A manager without workers over a private data root: queued ids stay in the card queue.
class EnqueueTest : public ::testing::Test, public RequestTree {
protected:
    TempDir data;
    WorkflowManager manager{data.path(), false};

    std::string refusal(const Json& spec, std::string_view policy) {
        try {
            manager.enqueue(spec, policy);
        } catch (const core::BackupInputError& error) {
            return error.what();
        }
        return "(queued)";
    }

    const JobRecord& record(const std::string& id) {
        for (const auto& job : manager.test_jobs()) {
            if (job->id == id) return *job;
        }
        throw std::out_of_range(id);
    }

    std::vector<std::string> event_lines(const std::string& id) {
        std::vector<std::string> lines;
        for (const auto& event : manager.test_db().events(id)) lines.push_back(event.level + " " + event.message);
        return lines;
    }

    void expect_nothing_queued() {
        EXPECT_TRUE(manager.test_jobs().empty());
        EXPECT_TRUE(manager.test_card_queue().snapshot().empty());
        EXPECT_TRUE(manager.test_db().load().empty());
    }
};

TEST_F(EnqueueTest, AnUnknownPolicyIsRefusedBeforeAnythingElse) {
    EXPECT_EQ(refusal(Json::object(), "overwrite"), "Política de conflito inválida.");
    EXPECT_EQ(refusal(request(), "ASK"), "Política de conflito inválida.");
    expect_nothing_queued();
    EXPECT_FALSE(fs::exists(usb / "Evento"));
}

TEST_F(EnqueueTest, AskOnAFreeTargetQueuesAtOnce) {
    fs::create_directory_symlink(card, tree / "card-link");
    Json spec = request();
    spec["source"] = (tree / "card-link").string();
    spec["client"] = "Ana\t\tSouza";
    const Json queued = manager.enqueue(spec);

    EXPECT_EQ(keys(queued),
              (std::vector<std::string>{"needs_choice", "job_id", "folder", "total_files", "total_bytes"}));
    EXPECT_EQ(queued["needs_choice"], false);
    EXPECT_EQ(queued["folder"], "Evento");
    EXPECT_EQ(queued["total_files"], 3);
    EXPECT_EQ(queued["total_bytes"], CARD_BYTES);
    const std::string id = queued["job_id"];
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{12}")));
    EXPECT_TRUE(fs::is_directory(primary / "Evento"));
    EXPECT_TRUE(fs::is_directory(usb / "Evento"));

    const JobRecord& job = record(id);
    EXPECT_EQ(job.state, QUEUED);
    EXPECT_EQ(job.stage, STAGE_QUEUE);
    EXPECT_EQ(job.detail, "Preparado para backup");
    EXPECT_EQ(job.updated, job.created);
    EXPECT_TRUE(std::regex_match(job.created, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00)")));
    EXPECT_EQ(job.folder, "Evento");
    EXPECT_EQ(job.request.source, card.string());
    EXPECT_EQ(job.request.primary, primary.string());
    EXPECT_EQ(job.request.destinations, std::vector<std::string>{usb.string()});
    EXPECT_EQ(job.request.client, "Ana Souza");
    EXPECT_EQ(job.request.files, card_files());
    EXPECT_EQ(job.request.directories.size(), 3u);
    EXPECT_EQ(job.request.total_files, 3u);
    EXPECT_EQ(job.request.total_bytes, CARD_BYTES);
    EXPECT_FALSE(job.request.rename_conflicts);
    EXPECT_TRUE(job.request.final_check);
    ASSERT_EQ(job.request.source_snapshot.size(), 3u);
    EXPECT_EQ(job.request.source_snapshot[0].relative, "DCIM/100CANON/IMG_0001.JPG");
    EXPECT_EQ(Json(job.request)["source_volume"], Json::object());
    EXPECT_EQ(job.progress, (JobProgress{0, 0, CARD_BYTES, {}, "", 0}));
    EXPECT_EQ(job.master_report, Json::object());
    EXPECT_EQ(job.distribution_report, Json::object());

    EXPECT_EQ(manager.test_db().load(), std::vector<JobRecord>{job});
    EXPECT_EQ(event_lines(id), std::vector<std::string>{
                                   "INFO Fila criada. Pasta: Evento; arquivos: 3; modo: master; checagem final: sim."});
    EXPECT_EQ(manager.test_card_queue().snapshot(), std::deque<std::string>{id});
    EXPECT_TRUE(manager.test_distribution_queue().snapshot().empty());
}

TEST_F(EnqueueTest, AskingAgainForTheSameFolderNeedsAChoice) {
    const std::string first = manager.enqueue(request())["job_id"];
    const Json choice = manager.enqueue(request(), "ask");
    EXPECT_EQ(keys(choice),
              (std::vector<std::string>{"needs_choice", "can_sequence", "existing_folders", "collision_count", "collision_files",
                                        "collision_identical", "collision_different", "collisions", "suggested_folder",
                                        "total_files", "total_bytes", "warnings", "targets"}));
    EXPECT_EQ(choice["needs_choice"], true);
    EXPECT_EQ(choice["can_sequence"], true);
    EXPECT_EQ(choice["existing_folders"], Json::array({(primary / "Evento").string(), (usb / "Evento").string()}));
    EXPECT_EQ(choice["collision_count"], 0);
    EXPECT_EQ(choice["suggested_folder"], "Evento_002");
    EXPECT_EQ(choice["targets"], Json::array({(primary / "Evento").string(), (usb / "Evento").string()}));
    EXPECT_EQ(choice["total_files"], 3);
    EXPECT_EQ(manager.test_jobs().size(), 1u);
    EXPECT_EQ(manager.test_card_queue().snapshot(), std::deque<std::string>{first});
    EXPECT_FALSE(fs::exists(usb / "Evento_002"));
}

TEST_F(EnqueueTest, SequenceUsesTheSuggestedFolderOnlyWhenTheTargetIsOccupied) {
    EXPECT_EQ(manager.enqueue(request(), "sequence")["folder"], "Evento");
    const Json second = manager.enqueue(request(), "sequence");
    EXPECT_EQ(second["folder"], "Evento_002");
    EXPECT_TRUE(fs::is_directory(primary / "Evento_002"));
    EXPECT_TRUE(fs::is_directory(usb / "Evento_002"));
    const JobRecord& job = record(second["job_id"]);
    EXPECT_EQ(job.folder, "Evento_002");
    // The request keeps the name the operator gave.
    EXPECT_EQ(job.request.folder, "Evento");
    EXPECT_FALSE(job.request.rename_conflicts);
    EXPECT_EQ(event_lines(job.id),
              std::vector<std::string>{
                  "INFO Fila criada. Pasta: Evento_002; arquivos: 3; modo: master; checagem final: sim."});
    EXPECT_EQ(manager.test_card_queue().snapshot().size(), 2u);
}

TEST_F(EnqueueTest, SequenceNeedsAFolderName) {
    Json spec = request();
    spec["folder"] = "";
    spec["mode"] = "direct";
    const std::string message =
        "Sem nome de pasta/evento não é possível criar pasta sequencial. Informe um nome ou adicione à pasta "
        "existente.";
    EXPECT_EQ(refusal(spec, "sequence"), message);
    write_file(usb / "MISC" / "info.txt", "other");
    EXPECT_EQ(refusal(spec, "sequence"), message);
    expect_nothing_queued();
}

TEST_F(EnqueueTest, CollisionsWithoutAFolderNameOfferOnlyTheMerge) {
    write_file(usb / "MISC" / "info.txt", "y");
    Json spec = request();
    spec["folder"] = "";
    spec["mode"] = "direct";
    const Json choice = manager.enqueue(spec);
    EXPECT_EQ(choice["needs_choice"], true);
    EXPECT_EQ(choice["can_sequence"], false);
    EXPECT_EQ(choice["existing_folders"], Json::array());
    EXPECT_EQ(choice["collision_count"], 1);
    EXPECT_EQ(choice["collision_identical"], 1);
    EXPECT_EQ(choice["suggested_folder"], "");
    expect_nothing_queued();
}

TEST_F(EnqueueTest, MergeWithoutAFolderNameCopiesIntoTheDestinationsThemselves) {
    write_file(usb / "DCIM" / "100CANON" / "IMG_0002.JPG", "other content, other size");
    Json spec = request();
    spec["folder"] = "";
    spec["mode"] = "direct";
    spec["final_check"] = false;
    const Json queued = manager.enqueue(spec, "merge");
    EXPECT_EQ(queued["folder"], "");
    const JobRecord& job = record(queued["job_id"]);
    EXPECT_TRUE(job.request.rename_conflicts);
    EXPECT_EQ(job.request.destinations, std::vector<std::string>{usb.string()});
    EXPECT_EQ(event_lines(job.id),
              (std::vector<std::string>{"INFO Fila criada. Pasta: (direto no destino, sem pasta de evento); arquivos: "
                                        "3; modo: direct; checagem final: adiada.",
                                        "AVISO 1" + MERGE_WARNING}));
    // No event folder: the destination holds only what was there.
    EXPECT_EQ(veldan::testing::list_tree(usb),
              (std::vector<std::string>{"DCIM", "DCIM/100CANON", "DCIM/100CANON/IMG_0002.JPG"}));
}

TEST_F(EnqueueTest, MergeIntoAnExistingFolderKeepsItAndWarnsOnlyAboutDifferentFiles) {
    write_file(usb / "Evento" / "DCIM" / "100CANON" / "IMG_0001.JPG", "same");
    write_file(usb / "Evento" / "notas.txt", "kept");
    const Json queued = manager.enqueue(request(), "merge");
    EXPECT_EQ(queued["folder"], "Evento");
    const JobRecord& job = record(queued["job_id"]);
    EXPECT_TRUE(job.request.rename_conflicts);
    EXPECT_EQ(event_lines(job.id).size(), 1u);
    EXPECT_EQ(veldan::testing::read_file(usb / "Evento" / "notas.txt"), "kept");
    EXPECT_TRUE(fs::is_directory(primary / "Evento"));

    // Merging over a free target still marks the job as merging.
    Json other = request();
    other["folder"] = "Outro";
    EXPECT_TRUE(record(manager.enqueue(other, "merge")["job_id"]).request.rename_conflicts);
}

TEST_F(EnqueueTest, ARefusedPreviewCreatesAndQueuesNothing) {
    Json spec = request();
    spec["destinations"] = {usb.string(), (usb / "").string()};
    EXPECT_EQ(refusal(spec, "merge"), "Destinos duplicados: " + usb.string() + " foi escolhido duas vezes.");
    expect_nothing_queued();
    EXPECT_FALSE(fs::exists(primary / "Evento"));
    EXPECT_FALSE(fs::exists(usb / "Evento"));
}

TEST_F(EnqueueTest, DirectModeStoresTheGivenPrimaryAsAnAbsolutePathWithoutNeedingIt) {
    Json spec = request();
    spec["mode"] = "direct";
    spec["direct_strategy"] = "paralelo";
    spec["primary"] = (tree / "sumiu" / ".." / "principal-antiga").string();
    spec["destinations"] = {usb.string(), primary.string()};
    const JobRecord& job = record(manager.enqueue(spec)["job_id"]);
    EXPECT_EQ(job.request.primary, (tree / "principal-antiga").string());
    EXPECT_EQ(job.request.destinations, (std::vector<std::string>{usb.string(), primary.string()}));
    EXPECT_EQ(job.request.direct_strategy, "paralelo");

    Json without = request();
    without["mode"] = "direct";
    without["folder"] = "Outro";
    without.erase("primary");
    EXPECT_EQ(record(manager.enqueue(without)["job_id"]).request.primary, "");
}

TEST_F(EnqueueTest, AWholeChosenFolderIsQueuedAsASelectionOfItsParent) {
    Json spec = request();
    spec["source"] = (card / "DCIM").string();
    spec["include_root_folder"] = true;
    const JobRecord& job = record(manager.enqueue(spec)["job_id"]);
    EXPECT_EQ(job.request.source, card.string());
    EXPECT_EQ(job.request.selected, std::vector<std::string>{"DCIM"});
    EXPECT_FALSE(job.request.include_root_folder);
    EXPECT_EQ(job.request.total_files, 2u);
}

}  // namespace
}  // namespace veldan::workflow
