#pragma once

// The learner's target language. Every analysis and grading object carries
// one; tutor and student must agree.
enum LanguageType : int {
  English = 1,
  Mandarin = 2,
  Japanese = 3,
};
