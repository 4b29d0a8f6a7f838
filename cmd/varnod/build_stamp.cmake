# Writes the source file of the printer program's build time: run at every build of the
# program (cmd/varnod/CMakeLists.txt), as cmake -DOUTPUT=<file> -P build_stamp.cmake.
# The time is the moment of this build, in UTC. The text carries a marker before the
# time, so that the time can be read back out of the program file.
string(TIMESTAMP now "%Y-%m-%dT%H:%M:%SZ" UTC)
file(WRITE "${OUTPUT}"
  "// Written at each build of the printer program (cmd/varnod/build_stamp.cmake); not kept\n"
  "// in the repository.\n"
  "#include \"cmd/varnod/build_stamp.h\"\n\n"
  "namespace varnod::cmd {\n\n"
  "namespace {\n"
  "constexpr char kStamp[] = \"varnod-build-time=${now}\";\n"
  "constexpr unsigned kMarker = sizeof(\"varnod-build-time=\") - 1;\n"
  "}  // namespace\n\n"
  "const char* BuildTimeStamp() { return kStamp + kMarker; }\n\n"
  "}  // namespace varnod::cmd\n")
