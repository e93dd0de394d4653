// Demo data for an empty data folder.
#include "sim.h"

namespace managersim {

DemoCredentials DemoCredentialsText() {
  return {"manager", "Harbour-Lantern-42", "alice.nguyen@clinic.example", "Mailbox-Demo-1"};
}

void FillDemoData(Store& store, std::string_view, int, int) {
  if (!store.Addresses().empty()) return;
  store.SetPassword("manager", DemoCredentialsText().manager_password);
}

}  // namespace managersim
