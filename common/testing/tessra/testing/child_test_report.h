#pragma once

// A test that runs its body in a fresh copy of the test program must not count that child as
// passed on its exit status alone: a --gtest_filter that matches nothing (a renamed test, a typo)
// also exits 0. The child writes gtest's JSON report (--gtest_output=json:FILE) and the parent
// checks that exactly the expected test ran to completion without a failure.

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tessra::test {

// Nothing when the report shows that `suite.name`, and nothing else, ran and passed; otherwise
// what is wrong with it.
inline std::optional<std::string> child_report_problem(const std::filesystem::path &report,
                                                       const std::string &suite,
                                                       const std::string &name) {
  std::ifstream in(report);
  if (!in)
    return "the child wrote no test report at " + report.string();
  const auto json = nlohmann::json::parse(in, nullptr, false);
  if (json.is_discarded() || !json.is_object())
    return "the child's test report is not JSON";
  if (json.value("tests", -1) != 1) {
    return "the child ran " + std::to_string(json.value("tests", -1)) + " tests instead of " +
           suite + "." + name;
  }
  for (const auto &s : json.value("testsuites", nlohmann::json::array())) {
    for (const auto &t : s.value("testsuite", nlohmann::json::array())) {
      if (s.value("name", "") != suite || t.value("name", "") != name) {
        return "the child ran " + s.value("name", "") + "." + t.value("name", "") + " instead of " +
               suite + "." + name;
      }
      if (t.value("result", "") != "COMPLETED") {
        return "the child's test ended as " + t.value("result", std::string("?"));
      }
      if (t.contains("failures"))
        return "the child's test failed: " + t["failures"].dump();
      return std::nullopt;
    }
  }
  return "the child's test report lists no test";
}

} // namespace tessra::test
