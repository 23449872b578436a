// Tests of the in-memory users and departments and their lists: trimming, rights bits, change
// stamps and the lookups.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "server/data/CDepartmentList.h"
#include "server/data/CUserInfoList.h"
#include "tests/server/FakeRecordClock.h"

namespace {

using TextSetter = void (CUserInfo::*)(const std::string&);
using TextGetter = const std::string& (CUserInfo::*)() const;

// Pairs a label for failure messages with a setter and getter reached through member pointers, so
// one loop checks the same trimming rule on every text field.
struct TextMember {
    const char* name;
    TextSetter set;
    TextGetter get;
};

const TextMember kTrimmedMembers[] = {
    {"email", &CUserInfo::SetEmail, &CUserInfo::GetEmail},
    {"fname", &CUserInfo::SetFName, &CUserInfo::GetFName},
    {"lname", &CUserInfo::SetLName, &CUserInfo::GetLName},
    {"message", &CUserInfo::SetMessage, &CUserInfo::GetMessage},
};

struct TrimCase {
    std::string in;
    std::string out;
};

// Space, tab, CR, LF, VT and FF are each cut from both ends while inner runs stay; an all-blank or
// empty input gives an empty string, and the last case shows bytes above 0x7F kept untouched while
// its trailing space goes.
const TrimCase kTrimCases[] = {
    {"plain", "plain"},
    {"  framed  ", "framed"},
    {" \t\r\n\v\fall kinds\f\v\n\r\t ", "all kinds"},
    {"inner  blanks stay", "inner  blanks stay"},
    {"    ", ""},
    {"", ""},
    {"\xE9t\xE9 ", "\xE9t\xE9"},
};

// Returns an owned user with only the email set, ready to be handed to AddTail, which takes it
// over and returns the raw pointer the lookups are compared against.
std::unique_ptr<CUserInfo> MakeUser(const std::string& email) {
    auto user = std::make_unique<CUserInfo>();
    user->SetEmail(email);
    return user;
}

std::unique_ptr<CDepartment> MakeDepartment(int32_t id, const std::string& name) {
    auto dept = std::make_unique<CDepartment>();
    dept->SetId(id);
    dept->SetName(name);
    return dept;
}

}  // namespace

// With the fake clock at 1000, construction stamps both the last-modified and the info-modified
// time, while every text field starts empty and every number at zero.
TEST(UserInfoTest, ConstructorGivesEmptyRecordStampedNow) {
    CFakeRecordClock clock(1000);
    const CUserInfo user;
    EXPECT_EQ(user.GetEmail(), "");
    EXPECT_EQ(user.GetFName(), "");
    EXPECT_EQ(user.GetLName(), "");
    EXPECT_EQ(user.GetMessage(), "");
    EXPECT_EQ(user.GetUserInfo(), "");
    EXPECT_EQ(user.GetPassword(), 0);
    EXPECT_EQ(user.GetDeptId(), 0);
    EXPECT_EQ(user.GetStatus(), 0);
    EXPECT_EQ(user.GetDateTime(), 0);
    EXPECT_EQ(user.GetSettings(), 0);
    EXPECT_EQ(user.GetInfoVer(), 0);
    EXPECT_EQ(user.GetLastModified(), 1000);
    EXPECT_EQ(user.GetInfoModified(), 1000);
}

// The clock moves on by one before each setter, so last-modified must equal the new value, and
// info-modified, still holding the construction stamp, must differ from it: text setters touch
// only last-modified.
TEST(UserInfoTest, TextSettersTrimBothEndsAndStamp) {
    CFakeRecordClock clock(10);
    for (const TextMember& member : kTrimmedMembers) {
        for (const TrimCase& c : kTrimCases) {
            CUserInfo user;
            clock.Set(clock.Get() + 1);
            (user.*member.set)(c.in);
            EXPECT_EQ((user.*member.get)(), c.out) << member.name << " <" << c.in << ">";
            EXPECT_EQ(user.GetLastModified(), clock.Get()) << member.name;
            EXPECT_NE(user.GetInfoModified(), clock.Get()) << member.name;
        }
    }
}

// Unlike the other text setters, SetUserInfo keeps leading and trailing blanks, CR and LF
// included, and stamps both times; 32768, one past the 16-bit signed maximum, comes back as given.
TEST(UserInfoTest, UserInfoIsKeptUntrimmedAndStampsBothTimes) {
    CFakeRecordClock clock(50);
    CUserInfo user;
    clock.Set(77);
    user.SetUserInfo(32768, "  room 4\r\n ");
    EXPECT_EQ(user.GetUserInfo(), "  room 4\r\n ");
    EXPECT_EQ(user.GetInfoVer(), 32768);
    EXPECT_EQ(user.GetLastModified(), 77);
    EXPECT_EQ(user.GetInfoModified(), 77);
}

TEST(UserInfoTest, NumberSettersStoreAsGivenAndStampEvenWhenUnchanged) {
    using Setter = void (CUserInfo::*)(int32_t);
    using Getter = int32_t (CUserInfo::*)() const;
    struct Member {
        const char* name;
        Setter set;
        Getter get;
    };
    const Member members[] = {
        {"password", &CUserInfo::SetPassword, &CUserInfo::GetPassword},
        {"deptid", &CUserInfo::SetDeptId, &CUserInfo::GetDeptId},
        {"status", &CUserInfo::SetStatus, &CUserInfo::GetStatus},
        {"datetime", &CUserInfo::SetDateTime, &CUserInfo::GetDateTime},
        {"settings", &CUserInfo::SetSettings, &CUserInfo::GetSettings},
    };
    CFakeRecordClock clock(100);
    for (const Member& m : members) {
        // Negative, largest int32 and zero values are each stored as given, with no clamping or
        // reinterpretation.
        for (const int32_t value : {5, -7, 0x7FFFFFFF, 0}) {
            CUserInfo user;
            (user.*m.set)(value);
            clock.Set(clock.Get() + 3);
            (user.*m.set)(value);  // unchanged value: stamped all the same
            EXPECT_EQ((user.*m.get)(), value) << m.name;
            EXPECT_EQ(user.GetLastModified(), clock.Get()) << m.name;
            EXPECT_LT(user.GetInfoModified(), clock.Get()) << m.name;
        }
    }
}

// The rights getters return the masked bit rather than 1 or 0, as administrator 1, receptionist 2
// and deleted 0x8000 show; the unrelated 0x40 bit changes none of them.
TEST(UserInfoTest, RightsGettersGiveTheBitValues) {
    CUserInfo user;
    user.SetSettings(USER_ADMINISTRATOR | USER_RECEPTIONIST | USER_DELETED | 0x40);
    EXPECT_EQ(user.IsAdministrator(), 1);
    EXPECT_EQ(user.IsReceptionist(), 2);
    EXPECT_EQ(user.IsDeleted(), 0x8000);
    user.SetSettings(0x40);
    EXPECT_EQ(user.IsAdministrator(), 0);
    EXPECT_EQ(user.IsReceptionist(), 0);
    EXPECT_EQ(user.IsDeleted(), 0);
}

TEST(UserInfoTest, RightsSettersChangeOnlyTheirBit) {
    struct Case {
        int32_t before;
        bool administrator;  // which setter
        int32_t flag;
        int32_t after;
    };
    // Trace: {0x8003, administrator, 0} clears bit 1 and keeps 0x8002; any nonzero flag sets the
    // bit, as 7 and -1 show; {0x3, receptionist, 2} sets a bit already set and leaves 0x3.
    const Case cases[] = {
        {0x8003, true, 0, 0x8002},  {0x8002, true, 7, 0x8003}, {0x40, true, 1, 0x41},
        {0x8003, false, 0, 0x8001}, {0x1, false, -1, 0x3},     {0x3, false, 2, 0x3},
    };
    CFakeRecordClock clock(1);
    for (const Case& c : cases) {
        CUserInfo user;
        user.SetSettings(c.before);
        clock.Set(clock.Get() + 1);
        if (c.administrator) {
            user.SetAdministrator(c.flag);
        } else {
            user.SetReceptionist(c.flag);
        }
        EXPECT_EQ(user.GetSettings(), c.after) << std::hex << c.before << " " << c.flag;
        EXPECT_EQ(user.GetLastModified(), clock.Get());
    }
}

// SetDeleted ORs USER_DELETED into the settings, so the administrator bit set before survives.
TEST(UserInfoTest, SetDeletedSetsTheMemoryOnlyBitAndStamps) {
    CFakeRecordClock clock(5);
    CUserInfo user;
    user.SetSettings(USER_ADMINISTRATOR);
    clock.Set(9);
    user.SetDeleted();
    EXPECT_EQ(user.GetSettings(), USER_ADMINISTRATOR | USER_DELETED);
    EXPECT_EQ(user.GetLastModified(), 9);
}

// ReplyHeadCache hands out a writable reference; any change to the user empties it, and it can be
// filled again after that.
TEST(UserInfoTest, ReplyHeadIsKeptUntilTheUserChanges) {
    struct Change {
        const char* name;
        void (*apply)(CUserInfo&);
    };
    // One entry for each setter, the rights setters and SetUserInfo included, so a setter that
    // forgets to empty the cache fails under its own name.
    const Change kChanges[] = {
        {"email", [](CUserInfo& u) { u.SetEmail("a@b"); }},
        {"fname", [](CUserInfo& u) { u.SetFName("Ann"); }},
        {"lname", [](CUserInfo& u) { u.SetLName("Lee"); }},
        {"message", [](CUserInfo& u) { u.SetMessage("out"); }},
        {"password", [](CUserInfo& u) { u.SetPassword(7); }},
        {"deptid", [](CUserInfo& u) { u.SetDeptId(3); }},
        {"status", [](CUserInfo& u) { u.SetStatus(1); }},
        {"datetime", [](CUserInfo& u) { u.SetDateTime(99); }},
        {"settings", [](CUserInfo& u) { u.SetSettings(USER_RECEPTIONIST); }},
        {"administrator", [](CUserInfo& u) { u.SetAdministrator(1); }},
        {"receptionist", [](CUserInfo& u) { u.SetReceptionist(0); }},
        {"deleted", [](CUserInfo& u) { u.SetDeleted(); }},
        {"userinfo", [](CUserInfo& u) { u.SetUserInfo(2, "info"); }},
    };
    for (const Change& change : kChanges) {
        SCOPED_TRACE(change.name);
        CUserInfo user;
        EXPECT_EQ(user.ReplyHeadCache(), "");
        user.ReplyHeadCache() = "head";
        EXPECT_EQ(user.ReplyHeadCache(), "head");
        change.apply(user);
        EXPECT_EQ(user.ReplyHeadCache(), "");
        user.ReplyHeadCache() = "again";
        EXPECT_EQ(user.ReplyHeadCache(), "again");
    }
}

// A department stamps last-modified on its id, name and deleted setters; names trim by the same
// cases as user text, and IsDeleted gives 1 rather than a masked bit.
TEST(DepartmentTest, ConstructorAndSetters) {
    CFakeRecordClock clock(20);
    CDepartment dept;
    EXPECT_EQ(dept.GetName(), "");
    EXPECT_EQ(dept.GetId(), 0);
    EXPECT_EQ(dept.IsDeleted(), 0);

    clock.Set(21);
    dept.SetId(34000);
    EXPECT_EQ(dept.GetId(), 34000);
    EXPECT_EQ(dept.GetLastModified(), 21);

    for (const TrimCase& c : kTrimCases) {
        clock.Set(clock.Get() + 1);
        dept.SetName(c.in);
        EXPECT_EQ(dept.GetName(), c.out) << "<" << c.in << ">";
        EXPECT_EQ(dept.GetLastModified(), clock.Get());
    }

    clock.Set(99);
    dept.SetDeleted();
    EXPECT_EQ(dept.IsDeleted(), 1);
    EXPECT_EQ(dept.GetLastModified(), 99);
}

// Letters compare without case, but length must match exactly and blanks are not trimmed, so a
// prefix, a longer string or an empty key finds nothing.
TEST(UserInfoListTest, FindByEmailIgnoresCaseButNotBlanks) {
    CUserInfoList list;
    CUserInfo* ann = list.AddTail(MakeUser("Ann@Example.com"));
    CUserInfo* bob = list.AddTail(MakeUser("bob@example.com"));
    EXPECT_EQ(list.FindByEmail("ann@example.COM"), ann);
    EXPECT_EQ(list.FindByEmail("BOB@EXAMPLE.COM"), bob);
    EXPECT_EQ(list.FindByEmail(" ann@example.com"), nullptr);
    EXPECT_EQ(list.FindByEmail("ann@example.com "), nullptr);
    EXPECT_EQ(list.FindByEmail("ann@example.co"), nullptr);
    EXPECT_EQ(list.FindByEmail("ann@example.comm"), nullptr);
    EXPECT_EQ(list.FindByEmail(""), nullptr);
}

// Deleted users are still found, and of two users whose emails match, the one added first is
// returned.
TEST(UserInfoListTest, FindByEmailFindsDeletedUsersAndTheOneNearestTheHead) {
    CUserInfoList list;
    CUserInfo* first = list.AddTail(MakeUser("same@x"));
    list.AddTail(MakeUser("SAME@X"));
    first->SetDeleted();
    EXPECT_EQ(list.FindByEmail("Same@X"), first);
}

// Only ASCII letters fold: the bytes 0xC4 and 0xE4 are kept apart while the rest of each address
// still matches without case.
TEST(UserInfoListTest, FindByEmailFoldsOnlyAsciiLetters) {
    CUserInfoList list;
    CUserInfo* upper = list.AddTail(MakeUser("\xC4nne@x"));
    EXPECT_EQ(list.FindByEmail("\xC4NNE@X"), upper);
    EXPECT_EQ(list.FindByEmail("\xE4nne@x"), nullptr);
    CUserInfo* lower = list.AddTail(MakeUser("\xE4nne@x"));
    EXPECT_EQ(list.FindByEmail("\xE4NNE@X"), lower);
    EXPECT_EQ(list.FindByEmail("\xC4nne@x"), upper);
}

// Once the first match is removed the next one in list order is found, and a user added later at
// the tail becomes the match after that.
TEST(UserInfoListTest, TheNextOfTheSameEmailIsFoundOnceTheFirstIsRemoved) {
    CUserInfoList list;
    CUserInfo* first = list.AddTail(MakeUser("same@x"));
    CUserInfo* second = list.AddTail(MakeUser("Same@X"));
    list.AddTail(MakeUser("other@x"));
    EXPECT_TRUE(list.Remove(first));
    EXPECT_EQ(list.FindByEmail("SAME@x"), second);
    CUserInfo* third = list.AddTail(MakeUser("same@X"));
    EXPECT_TRUE(list.Remove(second));
    EXPECT_EQ(list.FindByEmail("same@x"), third);
    EXPECT_TRUE(list.Remove(third));
    EXPECT_EQ(list.FindByEmail("same@x"), nullptr);
    EXPECT_NE(list.FindByEmail("other@x"), nullptr);
}

// Iteration yields users in AddTail order; Remove returns false for a user the list does not hold
// and the count stays the same, and RemoveAll leaves no user to find.
TEST(UserInfoListTest, KeepsTableOrderAndOwnsItsUsers) {
    CUserInfoList list;
    const std::vector<std::string> emails = {"a@x", "b@x", "c@x"};
    for (const auto& e : emails) {
        list.AddTail(MakeUser(e));
    }
    ASSERT_EQ(list.GetCount(), 3u);
    std::vector<std::string> seen;
    for (const auto& user : list) {
        seen.push_back(user->GetEmail());
    }
    EXPECT_EQ(seen, emails);

    EXPECT_TRUE(list.Remove(list.FindByEmail("b@x")));
    EXPECT_EQ(list.GetCount(), 2u);
    EXPECT_EQ(list.FindByEmail("b@x"), nullptr);
    const CUserInfo stranger;
    EXPECT_FALSE(list.Remove(&stranger));
    EXPECT_EQ(list.GetCount(), 2u);

    list.RemoveAll();
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_EQ(list.FindByEmail("a@x"), nullptr);
}

// Unlike FindByEmail, FindByName passes over deleted departments, so deleting the first match
// exposes the second and deleting both finds nothing.
TEST(DepartmentListTest, FindByNameSkipsDeletedAndIgnoresCase) {
    CDepartmentList list;
    CDepartment* oldSales = list.AddTail(MakeDepartment(34000, "Sales"));
    CDepartment* newSales = list.AddTail(MakeDepartment(34001, "SALES"));
    EXPECT_EQ(list.FindByName("sales"), oldSales);
    oldSales->SetDeleted();
    EXPECT_EQ(list.FindByName("sales"), newSales);
    EXPECT_EQ(list.FindByName(" sales"), nullptr);
    EXPECT_EQ(list.FindByName("sale"), nullptr);
    newSales->SetDeleted();
    EXPECT_EQ(list.FindByName("Sales"), nullptr);
}

// A nonzero second argument lets deleted departments match; with zero they are skipped; an id not
// in the list gives nullptr either way.
TEST(DepartmentListTest, FindByIdWithAndWithoutDeleted) {
    CDepartmentList list;
    CDepartment* gone = list.AddTail(MakeDepartment(34000, "Gone"));
    CDepartment* kept = list.AddTail(MakeDepartment(34001, "Kept"));
    gone->SetDeleted();
    EXPECT_EQ(list.FindById(34000, 0), nullptr);
    EXPECT_EQ(list.FindById(34000, 1), gone);
    EXPECT_EQ(list.FindById(34001, 0), kept);
    EXPECT_EQ(list.FindById(34001, 1), kept);
    EXPECT_EQ(list.FindById(12, 1), nullptr);

    list.RemoveAll();
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_EQ(list.FindById(34001, 1), nullptr);
}

TEST(DepartmentListTest, NextFreeId) {
    struct Case {
        std::vector<int32_t> ids;
        std::vector<int32_t> deleted;
        int32_t expected;
    };
    // Ids are handed out from 34000 upward as the lowest not held by any department, deleted ones
    // included; an id below 34000, like 12, has no effect, and a gap at 34000 itself is filled
    // first.
    const Case cases[] = {
        {{}, {}, 34000},
        {{34000}, {}, 34001},
        {{34000, 34001, 34003}, {}, 34002},
        {{34003, 34001, 34000}, {}, 34002},  // any order: the walk starts again from the head
        {{34000}, {34000}, 34001},           // a deleted department keeps its id
        {{12}, {}, 34000},
        {{34001, 34002}, {}, 34000},
    };
    for (const Case& c : cases) {
        CDepartmentList list;
        for (const int32_t id : c.ids) {
            CDepartment* dept = list.AddTail(MakeDepartment(id, "d"));
            // Marks the new department deleted when its id appears in the case's deleted list.
            for (const int32_t d : c.deleted) {
                if (d == id) {
                    dept->SetDeleted();
                }
            }
        }
        EXPECT_EQ(list.NextFreeId(), c.expected) << ::testing::PrintToString(c.ids);
    }
}
