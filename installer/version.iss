#define MyAppVersion "0.2.0"
#define MyBuild "0001"
#define MyVersionLabel "v0.2.0 (build 0001)"
#define MyFileVersion "0.2.0.1"
