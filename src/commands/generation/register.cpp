#include "commands/generation/register.hpp"

#include "commands/generation/generation_commands.hpp"
#include "commands/generation/page_job_commands.hpp"
#include "commands/generation/provider_jobs.hpp"

namespace velmora {
namespace {
using namespace rows;
using providers::GenerateRequestDto;
}  // namespace

void register_generation_commands(CommandRows& t) {
  t.push_back(
      command("generate_image", Async, &generate_image, arg<GenerateRequestDto>("request"), app));
  t.push_back(command("submit_generate_image_job", Async, &submit_generate_image_job,
                      arg<GenerateRequestDto>("request"), app));
  t.push_back(
      command("get_generate_image_job", Async, &get_generate_image_job, arg<Text>("jobId"), app));
  t.push_back(
      command("set_api_key", Async, &set_api_key, arg<Text>("provider"), arg<Text>("apiKey"), app));
  t.push_back(command("list_models", Async, &list_models, app));
  t.push_back(command("create_generation_job", Sync, &create_generation_job,
                      arg<CreateGenerationJobDto>("request"), app));
  t.push_back(command("update_generation_job_record", Sync, &update_generation_job_record,
                      arg<UpdateGenerationJobDto>("request"), app));
  t.push_back(
      command("get_generation_job_record", Sync, &get_generation_job, arg<Text>("jobId"), app));
  t.push_back(
      command("list_generation_jobs", Sync, &list_generation_jobs, arg<OptU32>("limit"), app));
  t.push_back(
      command("forget_generation_job", Sync, &forget_generation_job, arg<Text>("jobId"), app));
}

}  // namespace velmora
