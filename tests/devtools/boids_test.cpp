// The seagull flock: the simulation's edge cases and closed forms, and hook_BoidsFrame over the
// fixture's template world (creation, replacement, removal, failures, pose and the flap-glide
// animation).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/devtools/dev_test_support.h"

namespace {

using kvfixture::DevObject;
using kvfixture::DevWorldCalls;
using kvtest::DevWorldGuest;

// The test's own copy of the generator, used to work out the expected draws. Unsigned arithmetic
// wraps modulo 2^32, so the result stays defined for a seed like 0xFFFFFFFF.
uint32_t Lcg(uint32_t s) {
  return s * 1664525u + 1013904223u;
}
// Dropping the low 8 bits leaves 24, which a float holds exactly, so the quotient lies in [0, 1)
// and does not round up to 1.
float Uniform(uint32_t s) {
  return static_cast<float>(s >> 8) / 16777216.0f;
}

// A flock whose birds are 100 units apart, at rest, with distant targets and long timers.
BoidFlock SpreadFlock() {
  // Zeroing the whole flock puts the centre at the origin and leaves velocities, modes and the
  // step accumulator at 0. The tests below change only what they need.
  BoidFlock flock{};
  for (uint32_t i = 0; i < kBoidCount; ++i) {
    flock.birds[i].position[0] = 0.0f;
    flock.birds[i].position[1] = 10.0f;
    flock.birds[i].position[2] = 100.0f * static_cast<float>(i);
    flock.targets[i][0] = 0.0f;
    flock.targets[i][1] = 10.0f;
    // Each target lies 50 units along +z from its own bird, so a bird is pulled towards its target
    // and not sideways.
    flock.targets[i][2] = 100.0f * static_cast<float>(i) + 50.0f;
    // 500 steps are far more than these tests run, so no bird picks a new target in the middle of
    // a check.
    flock.timers[i] = 500;
  }
  return flock;
}

TEST(BoidsAdvance, TakesWholeStepsOfAThirtiethAndAtMostAQuarterSecond) {
  struct Case {
    const char* what;
    std::vector<double> frames;
    std::vector<uint32_t> steps;
  };
  // The 0.9 s frame counts as 0.25 s, which is 7.5 steps: 7 run and half a step is kept. The next
  // 1/60 s completes that half, giving the 1. In the last case the bad values must not spoil the
  // accumulator, since the 1/30 s frame after them still yields exactly one step.
  const Case cases[] = {
      {"15 frames a second", {1.0 / 15, 1.0 / 15}, {2, 2}},
      {"60 frames a second", {1.0 / 60, 1.0 / 60, 1.0 / 60}, {0, 1, 0}},
      {"0.9 s frame", {0.9, 1.0 / 60}, {7, 1}},
      {"not usable", {std::nan(""), INFINITY, 0.0, -1.0, 1.0 / 30}, {0, 0, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BoidFlock flock = SpreadFlock();
    // One flock goes through all frames of a case because the unused time carries over: at 60
    // frames a second the first frame gives no step and the second gives one.
    for (size_t i = 0; i < c.frames.size(); ++i) {
      EXPECT_EQ(devtools_BoidsAdvance(&flock, c.frames[i]), c.steps[i]) << i;
    }
  }
  BoidFlock flock = SpreadFlock();
  devtools_BoidsAdvance(&flock, 0.9);
  // What is left of the clamped frame: 0.25 - 7/30 = 1/60.
  EXPECT_NEAR(flock.stepAccumulator, 1.0 / 60, 1e-9);
}

TEST(BoidsStep, SeparationFloorAndRange) {
  // Two birds at one point part along x, the lower-numbered one towards -x.
  BoidFlock flock = SpreadFlock();
  std::memcpy(flock.birds[1].position, flock.birds[0].position, 12);
  // With the same target and both birds at rest, steering is equal for the two, so any difference
  // in velocity comes from the separation rule.
  std::memcpy(flock.targets[1], flock.targets[0], 12);
  devtools_BoidsStep(&flock);
  EXPECT_LT(flock.birds[0].velocity[0], 0.0f);
  EXPECT_GT(flock.birds[1].velocity[0], 0.0f);
  EXPECT_FLOAT_EQ(flock.birds[0].velocity[0], -flock.birds[1].velocity[0]);
  EXPECT_LT(flock.birds[0].position[0], flock.birds[1].position[0]);

  // A bird climbing straight up keeps 2.5 units per second horizontally, along +x.
  flock = SpreadFlock();
  flock.centre[2] = 200.0f;  // at the bird: no range term
  flock.birds[2].velocity[1] = 6.0f;
  // The target is straight above the bird, so nothing gives it a horizontal direction. This is the
  // case where the speed floor has to fall back to +x.
  flock.targets[2][0] = flock.birds[2].position[0];
  flock.targets[2][1] = flock.birds[2].position[1] + 50.0f;
  flock.targets[2][2] = flock.birds[2].position[2];
  devtools_BoidsStep(&flock);
  EXPECT_FLOAT_EQ(flock.birds[2].velocity[0], 2.5f);
  EXPECT_FLOAT_EQ(flock.birds[2].velocity[2], 0.0f);
  // The floor adds horizontal speed without using up the climb, which stays near the initial 6.
  EXPECT_GT(flock.birds[2].velocity[1], 5.0f);
  // The position moves by the new velocity, not the old one: 2.5 units per second over one
  // thirtieth is about 0.083 units.
  EXPECT_FLOAT_EQ(flock.birds[2].position[0], 2.5f * 0.033333335f);

  // 200 units east of the centre: steered back by 1.2 x 92 before the length limit, so the
  // new velocity points along (-110.4, 30) (the target pulls 0.3 x 100 north).
  flock = SpreadFlock();
  // At z = 5000 the bird is far from the others, which stand at z = 1400 or less, so only the
  // range term and the target act on it.
  flock.centre[2] = 5000.0f;
  BoidBird& far = flock.birds[4];
  far.position[0] = 200.0f;
  far.position[2] = 5000.0f;
  flock.targets[4][0] = 200.0f;
  flock.targets[4][2] = 5100.0f;
  devtools_BoidsStep(&flock);
  // The ratio is checked because the length limit changes the size of the steering but keeps its
  // direction: -110.4 / 30 = -3.68.
  EXPECT_NEAR(far.velocity[0] / far.velocity[2], -110.4f / 30.0f, 1e-4);
  // From rest one limited step gives less than the floor, so the horizontal speed is raised to 2.5
  // along the same direction, about (-2.41, 0.66).
  EXPECT_NEAR(std::hypot(far.velocity[0], far.velocity[2]), 2.5f, 1e-5);
}

TEST(BoidsInit, RingRangesSameSeedSameFlockAndWanderFirst) {
  const float centre[3] = {100.0f, 50.0f, -20.0f};
  BoidFlock a, b, c;
  devtools_BoidsInit(&a, centre, 0xB01D51);
  devtools_BoidsInit(&b, centre, 0xB01D51);
  devtools_BoidsInit(&c, centre, 0xB01D52);
  // The flocks start uninitialised and are compared byte for byte, so this relies on the init
  // function filling the whole struct and not only the fields checked below.
  EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
  EXPECT_NE(std::memcmp(a.birds, c.birds, sizeof a.birds), 0);
  for (uint32_t i = 0; i < kBoidCount; ++i) {
    SCOPED_TRACE(i);
    const BoidBird& bird = a.birds[i];
    const float r = std::hypot(bird.position[0] - centre[0], bird.position[2] - centre[2]);
    // The small tolerances here absorb the rounding from adding the centre to an offset and
    // subtracting it again.
    EXPECT_GE(r, 10.0f - 1e-4f);
    EXPECT_LE(r, 12.0f + 1e-4f);
    EXPECT_GE(bird.position[1], centre[1] + 8.0f);
    EXPECT_LE(bird.position[1], centre[1] + 12.0f);
    EXPECT_NEAR(std::hypot(bird.velocity[0], bird.velocity[2]), 4.5f, 1e-5);
    EXPECT_EQ(bird.velocity[1], 0.0f);
    EXPECT_EQ(a.modes[i], 0);
    // At 30 steps a second the first timers run for 3 to just under 9 seconds, much shorter than
    // the timers given by later target choices.
    EXPECT_GE(a.timers[i], 90);
    EXPECT_LE(a.timers[i], 269);
    // A wander target: 10..25 units out, 6..16 up.
    const float d = std::hypot(a.targets[i][0] - centre[0], a.targets[i][2] - centre[2]);
    EXPECT_GE(d, 10.0f - 1e-3f);
    EXPECT_LE(d, 25.0f + 1e-3f);
    EXPECT_GE(a.targets[i][1], centre[1] + 6.0f);
    EXPECT_LE(a.targets[i][1], centre[1] + 16.0f);
  }
  // Every later choice alternates the mode.
  for (int32_t expected : {1, 0, 1}) {
    // An expired timer makes the next step choose a target for bird 0. It started in mode 0, so
    // three forced choices give 1, 0, 1.
    a.timers[0] = 0;
    devtools_BoidsStep(&a);
    EXPECT_EQ(a.modes[0], expected);
  }
}

// One target choice uses four draws in a fixed order: heading from s1, distance from s2, timer
// from s3 and height from s4. Changing the order would change each flock made from a given seed.
TEST(BoidsPickTarget, DrawsAreOneTwoAndThreeGeneratorSteps) {
  for (uint32_t seed : {0u, 1u, 0xB01D51u, 0xFFFFFFFFu, 0x12345678u}) {
    SCOPED_TRACE(seed);
    const uint32_t s1 = Lcg(seed), s2 = Lcg(s1), s3 = Lcg(s2), s4 = Lcg(s3);
    // Two generator steps collapse into one multiply-add: a(as + c) + c = a²s + c(a + 1), modulo
    // 2^32. The next line does the same for three steps.
    EXPECT_EQ(s2, seed * 389569705u + 1196435762u);
    EXPECT_EQ(s3, seed * 0xAF490A95u + 0xD1CCF6E9u);
    BoidFlock flock{};
    flock.randomState = seed;
    devtools_BoidsPickTarget(&flock, 0);  // wander
    EXPECT_EQ(flock.randomState, s4);
    // The conversion to an integer truncates, so the timer is 750 to 1049 steps, or about 25 to 35
    // seconds.
    EXPECT_EQ(flock.timers[0], 750 + static_cast<int32_t>(300.0f * Uniform(s3)));
    EXPECT_FLOAT_EQ(flock.targets[0][1], 6.0f + 10.0f * Uniform(s4));
    const float distance = 10.0f + 15.0f * Uniform(s2);
    // The flock's centre is the origin here, so the target's own coordinates give its distance and
    // angle directly.
    EXPECT_NEAR(std::hypot(flock.targets[0][0], flock.targets[0][2]), distance, 1e-4);
    // atan2 answers within -pi to pi while the drawn heading runs from 0 to 2 pi; remainder folds
    // the expected angle into the same range.
    EXPECT_NEAR(std::atan2(flock.targets[0][2], flock.targets[0][0]),
                std::remainder(6.2831855f * Uniform(s1), 6.2831855f), 1e-4);

    // The seed is put back so that the travel choice sees the same four draws as the wander choice
    // above.
    flock.randomState = seed;
    flock.modes[1] = 1;
    flock.birds[1].velocity[0] = 1.0f;    // heading 0
    devtools_BoidsPickTarget(&flock, 1);  // travel
    EXPECT_EQ(flock.timers[1], 900 + static_cast<int32_t>(300.0f * Uniform(s3)));
    EXPECT_NEAR(std::hypot(flock.targets[1][0], flock.targets[1][2]), 65.0f + 30.0f * Uniform(s2),
                1e-3);
    // A travel target stays within half a radian of the bird's present heading. The heading is 0
    // here, so the angle is the draw minus 0.5 with nothing added.
    EXPECT_NEAR(std::atan2(flock.targets[1][2], flock.targets[1][0]), Uniform(s1) - 0.5f, 1e-4);
  }
}

// ---- hook_BoidsFrame over the fixture world ----

constexpr uint32_t kScratch = (kvtest::kGuestStackTop - 0x4000) & ~15u;
const char* const kCreated = "Created 15 birds near the player. Click again to replace the flock.";
const char* const kCouldNot = "Could not create the flock. See the preview log for details.";
const char* const kOutdoor =
    "Boids require an active outdoor province. Resume gameplay and try again.";

// The seagull's template in "template_misc" (loaded on demand), the player at (10, 2, 30)
// looking along +z (the actor's fields hold the negated forward).
struct BoidsWorld {
  DevWorldGuest guest;
  uint32_t actor = 0;
  BoidsWorld() {
    if (!guest.Ready()) return;
    kvfixture::DevWorld& world = guest.World();
    const uint32_t misc = devtools_TemplateNameHash("template_misc");
    // 0x134603D7 is the name hash of "geometryfile", so this entry gives the seagull template its
    // model name, and misc is the group it belongs to.
    world.attributes.push_back({devtools_TemplateNameHash("template_seagull"), 0x134603D7,
                                devtools_TemplateNameHash("global_seagull"), misc});
    world.groupModels.push_back({misc, devtools_TemplateNameHash("global_seagull"), 0x950000});
    guest.AddPlayer(&actor);
    world.actorPosition[0] = 10.0f;
    world.actorPosition[1] = 2.0f;
    world.actorPosition[2] = 30.0f;
    kvtest::WriteFloats(actor + 0xD0, {0.0f});
    kvtest::WriteFloats(actor + 0xD8, {-1.0f});
    devtools_RemoveBoids(kScratch);  // no flock left from another test
  }
  ~BoidsWorld() {
    devtools_RemoveBoids(kScratch);
    // Takes a request that a test left pending; otherwise the next test's first frame would create
    // a flock it did not ask for.
    devtools_TakeBoidsRequest();
  }
  // Destroyed objects are included whatever their class word says now, so after a replacement the
  // list holds both flocks, old birds first. The pointers lead to the world's own objects and
  // therefore show later changes.
  std::vector<DevObject*> Birds() const {
    std::vector<DevObject*> birds;
    for (DevObject& object : guest.World().objects) {
      if (guest.Memory().ReadU32(object.address) == kvfixture::kDevBirdClass ||
          object.destroyCount > 0) {
        birds.push_back(&object);
      }
    }
    return birds;
  }
  // One button press followed by one frame. A frame time of 0 creates the birds without advancing
  // the flock, which keeps them at their starting positions.
  std::string Request(float frameSeconds = 1.0f / 30, int32_t* success = nullptr) const {
    devtools_RequestBoids();
    hook_BoidsFrame(frameSeconds, 0);
    return devtools_LastSpawnResult(success);
  }
};

TEST(BoidsFrame, CreatesFifteenNamedSeagullsInFrontOfThePlayer) {
  BoidsWorld w;
  ASSERT_TRUE(w.guest.Ready());
  // Marker values: the hook runs in the middle of guest code, so it has to put the registers back
  // as it found them.
  guest_Context.eax = 0xEAEAEAEA;
  guest_Context.ecx = 0xC0C0C0C0;
  int32_t success = 0;
  EXPECT_EQ(w.Request(0.0f, &success), kCreated);
  EXPECT_EQ(success, 1);
  EXPECT_EQ(guest_Context.eax, 0xEAEAEAEAu);
  EXPECT_EQ(guest_Context.ecx, 0xC0C0C0C0u);
  EXPECT_EQ(guest_Context.esp, kvtest::kGuestStackTop);
  EXPECT_EQ(devtools_BoidsActive(), 1);
  EXPECT_EQ(DevWorldCalls(0x180AE0).size(), 1u);  // "template_misc" loaded on demand

  // The flock's centre: 25 units ahead and 3 up; the birds start where the same seed puts them.
  BoidFlock expected;
  // The player at (10, 2, 30) looks along +z, so 25 ahead and 3 up gives (10, 5, 55).
  const float centre[3] = {10.0f, 5.0f, 55.0f};
  devtools_BoidsInit(&expected, centre, 0xB01D51);
  const std::vector<DevObject*> birds = w.Birds();
  ASSERT_EQ(birds.size(), 15u);
  const std::vector<kvfixture::DevCall> creates = DevWorldCalls(0x174480);
  const std::vector<kvfixture::DevCall> starts = DevWorldCalls(kvfixture::kDevMethodAnimation);
  ASSERT_EQ(creates.size(), 15u);
  ASSERT_EQ(starts.size(), 15u);
  for (uint32_t i = 0; i < 15; ++i) {
    SCOPED_TRACE(i);
    char name[32];
    std::snprintf(name, sizeof name, "velko_boid_%02u", i);
    const DevObject& bird = *birds[i];
    EXPECT_EQ(bird.nameHash, devtools_TemplateNameHash(name));
    EXPECT_EQ(bird.templateHash, devtools_TemplateNameHash("template_seagull"));
    // Vectors compare in order, so the attributes must be set in exactly this sequence as well as
    // with these values.
    const std::vector<std::pair<std::string, std::string>> attributes = {
        {"objecttype", "static"},
        {"geometryfile", "global_seagull"},
        {"dieuponhibernation", "true"},
        {"name", name}};
    EXPECT_EQ(bird.attributes, attributes);
    const float* p = expected.birds[i].position;
    // No rotation yet, with the position in the last row. The comparison is bitwise, so even a
    // negative zero would fail it.
    const float matrix[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, p[0], p[1], p[2], 1};
    EXPECT_EQ(std::memcmp(bird.matrix, matrix, sizeof matrix), 0);
    EXPECT_EQ(creates[i].ecx, 0x4031B0u);
    const uint32_t arguments[5] = {devtools_TemplateNameHash("template_seagull"), kScratch + 512,
                                   kScratch + 320, kScratch + 1536, 0};
    for (int k = 0; k < 5; ++k) EXPECT_EQ(creates[i].arguments[k], arguments[k]) << k;
    // Five 4-byte arguments and a 4-byte return address make the 24 bytes below the scratch area.
    EXPECT_EQ(creates[i].esp, kScratch - 24);
    EXPECT_EQ(starts[i].ecx, bird.address);
    EXPECT_EQ(starts[i].arguments[0], devtools_TemplateNameHash("global_seagull_fly"));
    EXPECT_EQ(starts[i].arguments[1], 10u);
    EXPECT_EQ(starts[i].arguments[2], 1u);
    const uint32_t node = w.guest.Memory().ReadU32(bird.address + 8);
    EXPECT_EQ(*w.guest.Memory().At<uint16_t>(node + 48), 0x0001);  // bits 9-11 cleared
    // The pointer at offset 284 is the 0x11C field through which the flap test below reaches the
    // animation record.
    EXPECT_EQ(w.guest.Memory().At(w.guest.Memory().ReadU32(bird.address + 284) + 48)[0], 0);
    EXPECT_EQ(devtools_BoidObject(kScratch, i), bird.address);
  }
}

TEST(BoidsFrame, ReplacementWorldChangeAndIndoorRemoveTheBirds) {
  BoidsWorld w;
  ASSERT_TRUE(w.guest.Ready());
  ASSERT_EQ(w.Request(), kCreated);
  ASSERT_EQ(w.Request(), kCreated);  // a second press replaces the flock
  std::vector<DevObject*> birds = w.Birds();
  ASSERT_EQ(birds.size(), 30u);
  // Objects are listed in creation order, so 0 to 14 are the first flock and 15 to 29 its
  // replacement. Each old bird must be destroyed once, not twice.
  for (uint32_t i = 0; i < 30; ++i) EXPECT_EQ(birds[i]->destroyCount, i < 15 ? 1u : 0u) << i;

  w.guest.Memory().WriteU32(0x403970, 0x4A364A32);  // the other province: a new world
  hook_BoidsFrame(1.0f / 30, 0);
  EXPECT_EQ(devtools_BoidsActive(), 0);
  birds = w.Birds();
  for (uint32_t i = 15; i < 30; ++i) EXPECT_EQ(birds[i]->destroyCount, 1u) << i;

  ASSERT_EQ(w.Request(), kCreated);
  w.guest.Memory().WriteU32(0x403970, 0x11111111);  // indoors
  hook_BoidsFrame(1.0f / 30, 0);
  EXPECT_EQ(devtools_BoidsActive(), 0);
  // Starts at 1 so that the 0 checked below proves the hook wrote it.
  int32_t success = 1;
  EXPECT_EQ(w.Request(1.0f / 30, &success), kOutdoor);
  EXPECT_EQ(success, 0);
  for (DevObject* bird : w.Birds()) EXPECT_EQ(bird->destroyCount, 1u);
}

TEST(BoidsFrame, FailuresLeaveNoBird) {
  struct Case {
    const char* what;
    void (*arrange)(kvfixture::DevWorld&);
    uint32_t creations;
  };
  // The last number is how many times the creation function is called. failCreateAt counts from 0,
  // so birds 0 to 6 succeed and the eighth call fails, giving 8. The cases with 1 stop at the
  // first bird.
  const Case cases[] = {
      {"no seagull asset", [](kvfixture::DevWorld& world) { world.attributes.clear(); }, 0},
      {"creation fails at bird 7", [](kvfixture::DevWorld& world) { world.failCreateAt = 7; }, 8},
      {"not a bird object",
       [](kvfixture::DevWorld& world) { world.createdClass = kvfixture::kDevVehicleClass; }, 1},
      {"no animation", [](kvfixture::DevWorld& world) { world.animationResult = 0; }, 1},
      {"no animation controller",
       [](kvfixture::DevWorld& world) { world.createWithoutController = true; }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BoidsWorld w;
    ASSERT_TRUE(w.guest.Ready());
    // Runs after the BoidsWorld constructor, so it changes a world that would otherwise create the
    // flock normally.
    c.arrange(w.guest.World());
    int32_t success = 1;
    EXPECT_EQ(w.Request(1.0f / 30, &success), kCouldNot);
    EXPECT_EQ(success, 0);
    EXPECT_EQ(devtools_BoidsActive(), 0);
    EXPECT_EQ(DevWorldCalls(0x174480).size(), c.creations);
    for (uint32_t i = 0; i < 15; ++i) EXPECT_EQ(devtools_BoidObject(kScratch, i), 0u) << i;
    for (const DevObject& object : w.guest.World().objects) {
      const bool bird = object.nameHash != 0x660E4490 && object.nameHash != 0;
      // Birds already made when a later step fails must be destroyed exactly once. In the vehicle
      // case the created object is not of the bird class, so the check does not apply to it.
      if (bird && w.guest.World().createdClass == kvfixture::kDevBirdClass) {
        EXPECT_EQ(object.destroyCount, 1u);
      }
    }
  }
}

TEST(BoidsFrame, RequestsOutsideGameplayOrWithoutThePlayerAreAnswered) {
  BoidsWorld w;
  ASSERT_TRUE(w.guest.Ready());
  w.guest.Memory().WriteU32(0x413F68, 0);
  EXPECT_EQ(w.Request(), kOutdoor);
  // Gameplay is restored before the loop; otherwise each request would get the outdoor message
  // before reaching the function check.
  w.guest.Memory().WriteU32(0x413F68, 0xC2CBD863);
  // The hook needs all nine functions and checks for them before calling anything: hiding any one
  // gives the same message and leaves the call list empty.
  for (uint32_t hidden : {0x1EC220u, 0x1ED340u, 0x180AE0u, 0x17F490u, 0x1EB010u, 0x1EAFB0u,
                          0x1EB080u, 0x174480u, 0x8C7E0u}) {
    kvtest::HiddenFunction hide(hidden);
    w.guest.World().calls.clear();
    EXPECT_EQ(w.Request(), "Boid creation functions are unavailable.") << std::hex << hidden;
    EXPECT_TRUE(w.guest.World().calls.empty());
  }
  const char* const noPlayer = "Player position is unavailable. Resume gameplay and try again.";
  kvtest::WriteFloats(w.actor + 0xD8, {NAN});
  EXPECT_EQ(w.Request(), noPlayer);
  kvtest::WriteFloats(w.actor + 0xD8, {-1.0f});
  w.guest.Memory().WriteU32(w.actor, 0x3FFFFF0);  // a method table that ends past memory
  EXPECT_EQ(w.Request(), noPlayer);
  w.guest.Memory().WriteU32(w.actor, kvfixture::kDevPlayerClass);
  EXPECT_EQ(DevWorldCalls(0x174480).size(), 0u);
  // With the world repaired the next request works, so the refused ones left no state behind that
  // blocks it.
  EXPECT_EQ(w.Request(), kCreated);
}

TEST(BoidsFrame, PosesMovesAndSkipsVanishedOrReusedBirds) {
  BoidsWorld w;
  ASSERT_TRUE(w.guest.Ready());
  ASSERT_EQ(w.Request(0.0f), kCreated);
  const std::vector<DevObject*> birds = w.Birds();
  ASSERT_EQ(birds.size(), 15u);
  const kvtest::GuestMemory& memory = w.guest.Memory();
  for (DevObject* bird : birds)
    *memory.At<uint16_t>(memory.ReadU32(bird->address + 8) + 48) = 0x0E01;

  birds[3]->id = 0;                                                 // vanished
  memory.WriteU32(birds[5]->address, kvfixture::kDevVehicleClass);  // freed and reused
  // Freed and reused by another object of the bird class: its name tells it apart.
  memory.WriteU32(birds[7]->address + 4, devtools_TemplateNameHash("seagull_of_another_flock"));
  const auto leftAlone = [](uint32_t i) { return i == 3 || i == 5 || i == 7; };
  // Two simulation steps fit in this frame, yet each bird is moved once, because only the final
  // position is passed on.
  hook_BoidsFrame(2.0f / 30, 0);
  const BoidFlock& flock = *devtools_BoidsFlock();
  for (uint32_t i = 0; i < 15; ++i) {
    SCOPED_TRACE(i);
    const DevObject& bird = *birds[i];
    const uint16_t flags = *memory.At<uint16_t>(memory.ReadU32(bird.address + 8) + 48);
    if (leftAlone(i)) {
      EXPECT_EQ(bird.moveCount, 0u);
      EXPECT_EQ(flags, 0x0E01);
      continue;
    }
    EXPECT_EQ(bird.moveCount, 1u);
    EXPECT_EQ(std::memcmp(bird.moved, flock.birds[i].position, 12), 0);
    EXPECT_EQ(flags, 0x0001);
    const float vx = flock.birds[i].velocity[0], vz = flock.birds[i].velocity[2];
    const float n = std::sqrt(vx * vx + vz * vz);
    // Three rows of four floats that turn the bird about the vertical axis. The third row is the
    // negated flight direction: flying along +z gives (-1, 0, 0), (0, 1, 0), (0, 0, -1).
    const float rows[12] = {-vz / n, 0, vx / n, 0, 0, 1, 0, 0, -vx / n, 0, -vz / n, 0};
    EXPECT_EQ(std::memcmp(memory.At(bird.address + 176), rows, sizeof rows), 0);
  }
  // A frame time above 1 s counts as 0: nothing moves.
  hook_BoidsFrame(1.5f, 0);
  EXPECT_EQ(birds[0]->moveCount, 1u);

  // Removal never calls through the reused object.
  devtools_RemoveBoids(kScratch);
  for (uint32_t i = 0; i < 15; ++i) {
    EXPECT_EQ(birds[i]->destroyCount, leftAlone(i) ? 0u : 1u) << i;
  }
}

// Bird 0 stands for the whole flock: when others vanish they are just skipped, but when it is gone
// the remaining fourteen are destroyed.
TEST(BoidsFrame, FirstBirdGoneRemovesTheFlock) {
  BoidsWorld w;
  ASSERT_TRUE(w.guest.Ready());
  ASSERT_EQ(w.Request(0.0f), kCreated);
  const std::vector<DevObject*> birds = w.Birds();
  birds[0]->id = 0;
  hook_BoidsFrame(1.0f / 30, 0);
  EXPECT_EQ(devtools_BoidsActive(), 0);
  for (uint32_t i = 1; i < 15; ++i) EXPECT_EQ(birds[i]->destroyCount, 1u) << i;
}

// A guest function that runs the frame function again while the hook is creating the birds.
uint32_t g_nestedFrames = 0;
void RunFrameAgain(uint32_t address) {
  // The address test comes first, so the counter rises only on creation calls. It reaches 15, one
  // per bird, while the nested frame runs only during the first.
  if (address != 0x174480 || g_nestedFrames++ > 0) return;
  devtools_RequestBoids();
  hook_BoidsFrame(1.0f / 30, 0);
}

TEST(BoidsFrame, ANestedFrameReturnsAtOnce) {
  BoidsWorld w;
  ASSERT_TRUE(w.guest.Ready());
  g_nestedFrames = 0;
  w.guest.World().observer = &RunFrameAgain;
  EXPECT_EQ(w.Request(), kCreated);
  EXPECT_EQ(g_nestedFrames, 15u);
  // A nested frame that did not return at once would create birds of its own and push this above
  // 15.
  EXPECT_EQ(DevWorldCalls(0x174480).size(), 15u);
  // The nested call left the request it saw for the next frame.
  EXPECT_EQ(devtools_TakeBoidsRequest(), 1);
  w.guest.World().observer = nullptr;
}

TEST(BoidsFrame, TheGameplayFrameFunctionDrivesTheFlock) {
  BoidsWorld w;
  ASSERT_TRUE(w.guest.Ready());
  const float dt = 1.0f / 30;
  uint32_t arguments[2] = {0, 0x77};
  // The frame time travels as the raw bits of the float in an integer argument slot, so it is
  // copied and not converted.
  std::memcpy(&arguments[0], &dt, 4);
  devtools_RequestBoids();
  guest_CallWithArgs(kvtest::kGuestStackTop, kvfixture::kDevGameplayFrame, 0, 2, arguments);
  EXPECT_STREQ(devtools_LastSpawnResult(nullptr), kCreated);
  const std::vector<DevObject*> birds = w.Birds();
  ASSERT_EQ(birds.size(), 15u);
  // Taken after the creating frame, so the test does not depend on whether that frame already
  // moved the birds.
  const uint32_t moves = birds[0]->moveCount;
  guest_CallWithArgs(kvtest::kGuestStackTop, kvfixture::kDevGameplayFrame, 0, 2, arguments);
  EXPECT_EQ(birds[0]->moveCount, moves + 1);
  EXPECT_EQ(std::memcmp(birds[0]->moved, devtools_BoidsFlock()->birds[0].position, 12), 0);
  EXPECT_EQ(guest_Context.esp, kvtest::kGuestStackTop);
}

TEST(BoidsFrame, FlapsUntilTheWingsPassTheGlidePoseThenGlides) {
  BoidsWorld w;
  ASSERT_TRUE(w.guest.Ready());
  ASSERT_EQ(w.Request(0.0f), kCreated);
  const kvtest::GuestMemory& memory = w.guest.Memory();
  const uint32_t bird = devtools_BoidObject(kScratch, 0);
  const uint32_t record = memory.ReadU32(memory.ReadU32(bird + 0x11C) + 8);
  // Bird 0's first flap lasts 2 + 4u seconds, u from its seed itself.
  const float flap = 2.0f + 4.0f * Uniform(0x854736FA);
  int glideStart = -1, glideEnd = -1;
  // 80 frames are 20 seconds, enough for the longest flap of 6 seconds and the longest glide of 8.
  for (int frame = 0; frame < 80 && glideEnd < 0; ++frame) {
    // The phase goes from 0.1 to 0.3 on each odd frame and so passes the glide pose at 0.25 every
    // second frame.
    const float phase = frame % 2 == 0 ? 0.1f : 0.3f;
    kvtest::WriteFloats(record + 0xB20, {phase});
    hook_BoidsFrame(0.25f, 0);
    const float speed = kvtest::ReadFloat(record + 0xB3C);
    if (glideStart < 0 && speed == 0.0f) {
      glideStart = frame;
      EXPECT_EQ(phase, 0.3f);  // the wings passed 0.25 since the last frame
      EXPECT_EQ(kvtest::ReadFloat(record + 0xB20), 0.25f);
    } else if (glideStart < 0) {
      EXPECT_EQ(speed, 1.0f) << frame;
    } else if (speed != 0.0f) {
      EXPECT_EQ(speed, 1.0f);  // the saved speed comes back
      glideEnd = frame;
    } else {
      // The loop has just written 0.1 or 0.3 here, so finding 0.25 shows that the hook sets the
      // pose again on each gliding frame.
      EXPECT_EQ(kvtest::ReadFloat(record + 0xB20), 0.25f);
    }
  }
  ASSERT_GE(glideStart, 0);
  ASSERT_GE(glideEnd, 0);
  EXPECT_GE(glideStart + 1, static_cast<int>(flap / 0.25f));
  // Once the flap time is over the glide still waits for the wings to pass 0.25, which can take up
  // to two more frames.
  EXPECT_LE(glideStart, static_cast<int>(flap / 0.25f) + 2);
  EXPECT_GE(glideEnd - glideStart, 16);  // 4..8 s of gliding
  EXPECT_LE(glideEnd - glideStart, 33);
}

}  // namespace
