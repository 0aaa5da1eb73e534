/*
 * Ties each JSON key of the chat model configuration to the record field that holds its value.
 */
#include "server/centre/chat_model_file.h"

namespace lumbra {

void describe(json::Fields& f, ChatModelConfig& c) {
  f("mode", c.Mode);
  f("centralUrl", c.CentralURL);
  f("centralApiKey", c.CentralAPIKey);
  f("instanceId", c.InstanceID);
  f("enabled", c.Enabled);
  f("baseUrl", c.BaseURL);
  f("model", c.Model);
  f("apiKey", c.APIKey);
  f("hourlyLimit", c.HourlyLimit);
}

}  // namespace lumbra
