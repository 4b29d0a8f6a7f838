#pragma once

// Everything this build of the motion host carries, in one place: the hooks through which
// lower packages reach the ones above them, and the registration of every optional module
// and kinematics model. The program and the in-process test harnesses share it, so they
// run the same set of modules.

namespace zelto::modules {

// Fills the hooks and registers the modules; safe to call more than once.
void InstallAll();

}  // namespace zelto::modules
