#include "runtime/ObjectLocator.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace Gateway;

TEST(ObjectLocator, MissingNameRaisesIdNotFound) {
    ObjectLocator::Clear();
    try {
        ObjectLocator::Get("nothing");
        FAIL();
    } catch (const IdNotFound& e) {
        EXPECT_STREQ("IdNotFound 'nothing'", e.what());
    }
}

TEST(ObjectLocator, SecondAddRepointsName) {
    ObjectLocator::Clear();
    int a = 1, b = 2;
    ObjectLocator::Add(new TemplateId<int>("x_dbbak", &a), "x_dbbak");
    ObjectLocator::Add(new TemplateId<int>("x_dbbak", &b), "x_dbbak");
    EXPECT_EQ(&b, ObjectLocator::GetAs<int>("x_dbbak"));
    EXPECT_EQ(1u, ObjectLocator::Size());
    ObjectLocator::Clear();
}

namespace {

// Checks every name ever used against the expected registry: the ones in it lead to their
// object, the others are missing; the size and the sorted printout agree.
void ExpectRegistry(const std::map<std::string, int*>& expected, const std::vector<std::string>& names) {
    ASSERT_EQ(expected.size(), ObjectLocator::Size());
    for (const std::string& name : names) {
        auto it = expected.find(name);
        if (it == expected.end()) {
            ASSERT_FALSE(ObjectLocator::Contains(name)) << name;
            ASSERT_THROW(ObjectLocator::Get(name), IdNotFound) << name;
        } else {
            ASSERT_TRUE(ObjectLocator::Contains(name)) << name;
            ASSERT_EQ(it->second, ObjectLocator::GetAs<int>(name)) << name;
        }
    }
    std::ostringstream printed;
    printed << ObjectLocator::Instance();
    std::ostringstream wanted;
    for (const auto& [name, object] : expected) wanted << name << " -> " << static_cast<const void*>(object) << "\n";
    ASSERT_EQ(wanted.str(), printed.str());
}

}  // namespace

// Names of a setup (long shared prefixes) added, replaced and removed in a mixed order: the
// registry always holds exactly what was last registered under each name, also after it grew
// and after removals in the middle of runs of names that collided.
TEST(ObjectLocator, MixedAddsAndRemovalsKeepEveryName) {
    ObjectLocator::Clear();
    std::vector<std::string> names;
    for (int i = 0; i < 3000; ++i) {
        names.push_back("AI_" + std::to_string(i / 100) + "_" + std::to_string(i % 100) + (i % 3 ? "_value" : "_buf"));
    }
    std::vector<int> objects(names.size() * 2);
    std::map<std::string, int*> expected;
    std::mt19937 random(92);
    std::uniform_int_distribution<std::size_t> pick(0, names.size() - 1);
    enum Step { kAdd, kReplace, kRemove, kRemoveIfNames, kRemoveIfOther };
    const Step rounds[] = {kAdd, kAdd, kReplace, kRemove, kAdd, kRemoveIfNames, kRemoveIfOther, kRemove, kAdd};
    for (Step step : rounds) {
        for (int n = 0; n < 2000; ++n) {
            const std::size_t i = pick(random);
            const std::string& name = names[i];
            switch (step) {
            case kAdd:
            case kReplace: {
                int* object = &objects[step == kAdd ? i : names.size() + i];
                ObjectLocator::Add(new TemplateId<int>(name, object), name);
                expected[name] = object;
                break;
            }
            case kRemove:
                ObjectLocator::Remove(name);
                expected.erase(name);
                break;
            case kRemoveIfNames:
            case kRemoveIfOther: {
                auto it = expected.find(name);
                const int* asked = it == expected.end() ? &objects[i] : it->second;
                if (step == kRemoveIfOther) asked = &objects[0] == asked ? &objects[1] : &objects[0];
                const bool names = it != expected.end() && it->second == asked;
                EXPECT_EQ(names, ObjectLocator::RemoveIfNames(name, asked)) << name;
                if (names) expected.erase(it);
                break;
            }
            }
        }
        ExpectRegistry(expected, names);
    }
    ObjectLocator::Clear();
    ExpectRegistry({}, names);
    // Usable again after it was cleared.
    ObjectLocator::Add(new TemplateId<int>(names[5], &objects[5]), names[5]);
    EXPECT_EQ(&objects[5], ObjectLocator::GetAs<int>(names[5]));
    ObjectLocator::Clear();
}
