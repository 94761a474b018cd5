#!/bin/sh
# Runs the behaviour suite in one of the environments that a test runner may
# give the program, starting from one in which none of the variables that
# runners set (CI, TERM, LANG, LC_ALL, and those of ci_systems) is set. The
# suite expects the same bytes in every one.
# usage: environment.sh NAME SUITE
#   ci               CI=true, as CI services set it
#   ci_systems       the variables by which the common CI systems name
#                    themselves, all at once, each with a value such as
#                    that system sets
#   colour_terminal  TERM=xterm-256color
#   dumb_terminal    TERM=dumb
#   no_terminal      TERM unset
#   utf8_locale      LANG and LC_ALL set to C.UTF-8
#   stdin_closed     no descriptor 0
#   stdin_null       descriptor 0 on /dev/null
#   unlimited_stack  no stack size limit, which makes the TSan runtime
#                    re-execute the program at its start with a limit
set -eu
name=$1 suite=$2
# Each CI system's variable and a value such as it sets: GitHub Actions,
# GitLab CI, Buildkite, Jenkins (and Hudson before it), Travis CI,
# CircleCI, Azure Pipelines, TeamCity, AppVeyor, Drone, Woodpecker,
# Bitbucket Pipelines, AWS CodeBuild, Semaphore, Cirrus CI, builds.sr.ht,
# Debian's autopkgtest, and the generic names CI and CONTINUOUS_INTEGRATION.
ci_systems='GITHUB_ACTIONS=true GITHUB_RUN_ID=7012345678
GITLAB_CI=true CI_SERVER=yes BUILDKITE=true JENKINS_URL=http://ci.example:8080/
HUDSON_URL=http://ci.example:8080/ BUILD_NUMBER=42 TRAVIS=true CIRCLECI=true
TF_BUILD=True TEAMCITY_VERSION=2023.11.4 APPVEYOR=True DRONE=true CI_NAME=drone
WOODPECKER_CI=true BITBUCKET_BUILD_NUMBER=42 CODEBUILD_BUILD_ID=build:0f1e2d
SEMAPHORE=true CIRRUS_CI=true JOB_ID=1234567 AUTOPKGTEST_TMP=/tmp/autopkgtest.Xa1b2C
CI=true CONTINUOUS_INTEGRATION=true'
for variable in $ci_systems; do unset "${variable%%=*}"; done
unset TERM LANG LC_ALL
case $name in
  ci) CI=true exec "$suite" ;;
  ci_systems)
    # shellcheck disable=SC2086 # one word a variable
    exec env $ci_systems "$suite" ;;
  colour_terminal) TERM=xterm-256color exec "$suite" ;;
  dumb_terminal) TERM=dumb exec "$suite" ;;
  no_terminal) exec "$suite" ;;
  utf8_locale)
    locale -a 2>/dev/null | grep -qix 'C.utf-\{0,1\}8' ||
      { echo "no C.UTF-8 locale installed"; exit 77; }
    LANG=C.UTF-8 LC_ALL=C.UTF-8 exec "$suite" ;;
  stdin_closed) exec "$suite" <&- ;;
  stdin_null) exec "$suite" </dev/null ;;
  unlimited_stack)
    ulimit -s unlimited 2>/dev/null ||
      { echo "cannot lift the stack size limit here"; exit 77; }
    exec "$suite" ;;
  *) echo "environment.sh: unknown environment $name" >&2; exit 2 ;;
esac
