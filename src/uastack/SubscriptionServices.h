#pragma once
// The subscription services (Create/Modify/Delete Subscription, SetPublishingMode, Publish,
// Republish, Create/Modify/Delete MonitoredItems, SetMonitoringMode) on the server's service seam.
namespace Gateway::OpcUaStack {

class Server;
class SubscriptionManager;

void RegisterSubscriptionServices(Server& server, SubscriptionManager& subscriptions);

}  // namespace Gateway::OpcUaStack
