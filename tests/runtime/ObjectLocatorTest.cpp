#include "runtime/ObjectLocator.h"

#include <gtest/gtest.h>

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
