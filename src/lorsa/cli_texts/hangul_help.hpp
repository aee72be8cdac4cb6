// Korean rows of the command line's help texts, keyed by the exact English text that the
// parser carries (a changed English text drops out of the table and shows in English).
#pragma once

#include <utility>

namespace lorsa::cli_texts {

// Maps each English help text to its Korean row, English first. The entries are pointers, so a
// lookup must compare contents, not addresses, and the array has no end marker: its length comes
// from the type. Split literals are joined with nothing between them, so the space in "faster on "
// before "site" is part of the key. One key holds a middle dot, between pretrained_models/ and
// logic/, so this header and the parser's text must be compiled with the same encoding.
// %(default)s has to stay unchanged in the Korean row, as it marks where the value goes. Options
// sharing an English text share one row.
inline constexpr std::pair<const char*, const char*> kHelpRows[] = {
    // built into the argument parser
    {"show this help message and exit", "이 도움말을 보고 끝낸다"},
    {"show program's version number and exit", "버전을 보고 끝낸다"},
    // the main command, doctor, help, serve
    {"Machine vision inspection for production lines", "생산 라인을 위한 머신 비전 검사"},
    {"diagnose the installation", "설치 상태를 진단한다"},
    {"show this help, with worked examples", "이 도움말을 실제 예시와 함께 본다"},
    {"run the local server and dashboard", "이 PC 에서 서버와 대시보드를 돌린다"},
    {"`help` shows worked examples instead of starting the server",
     "`help` 를 주면 서버를 띄우는 대신 실제 예시를 보여 준다"},
    {"bind address (default: 127.0.0.1)", "바인드 주소 (기본값: 127.0.0.1)"},
    {"bind port (default: 8000)", "바인드 포트 (기본값: 8000)"},
    {"require this token when not on loopback", "루프백이 아닐 때 이 토큰을 요구한다"},
    {"reload on code changes (development)", "코드가 바뀌면 다시 읽는다 (개발용)"},
    {"how much the server writes to its console", "서버가 콘솔에 얼마나 자세히 쓰는지"},
    // the default shown after an option's help
    {"(default: %(default)s)", "(기본값: %(default)s)"},
    // io
    {"test cameras, triggers and PLC output by hand", "카메라·트리거·PLC 출력을 손으로 시험한다"},
    {"Test I/O by hand. Everything here also exists as a button in the dashboard; the command line is faster on "
     "site and can be scripted.",
     "I/O 를 손으로 시험한다. 여기 있는 것은 모두 대시보드에도 버튼으로 있다. 현장에서는 명령줄이 더 빠르고 "
     "스크립트로 돌릴 수도 있다."},
    {"list GenTL producers", "GenTL 프로듀서 목록을 본다"},
    {"grab one frame and write it to a file", "프레임 하나를 찍어 파일로 쓴다"},
    {"harvester (industrial camera), file (folder of images), opencv (webcam or RTSP), drop_inbox (watch folder: the "
     "captured file is moved into its _processed folder). Default: file",
     "harvester (산업용 카메라), file (이미지 폴더), opencv (웹캠 또는 RTSP), drop_inbox (감시 폴더: 찍은 파일은 "
     "그 안의 _processed 폴더로 옮겨진다). 기본값: file"},
    {"folder or URL, depending on the driver", "드라이버에 따라 폴더 또는 URL"},
    {"repeatable; driver options such as serial=14434208 or exposure_us=5000",
     "여러 번 줄 수 있다. serial=14434208 이나 exposure_us=5000 같은 드라이버 옵션"},
    {"image file to write. Default: capture.jpg", "쓸 이미지 파일. 기본값: capture.jpg"},
    {"toggle a PLC coil to fake a digital-input trigger", "PLC 코일을 켰다 꺼서 디지털 입력 트리거를 흉내 낸다"},
    {"must exceed the trigger poll interval or the edge is missed",
     "트리거 폴링 주기보다 길어야 한다. 아니면 엣지를 놓친다"},
    {"run a Modbus TCP PLC simulator for testing", "시험용 Modbus TCP PLC 시뮬레이터를 돌린다"},
    {"bind address. 0.0.0.0 lets other machines connect", "바인드 주소. 0.0.0.0 이면 다른 PC 도 접속할 수 있다"},
    {"port, or several comma separated: a trigger PLC and a sink PLC usually run on different ports",
     "포트. 여러 개는 쉼표로 구분한다: 트리거 PLC 와 출력 PLC 는 보통 다른 포트에서 돈다"},
    {"register addresses to print, comma separated", "출력할 레지스터 주소, 쉼표로 구분"},
    {"coil addresses to print, comma separated", "출력할 코일 주소, 쉼표로 구분"},
    {"the Modbus unit that answers", "응답하는 Modbus 유닛"},
    {"the peer's address (wins over --param host=)", "상대의 주소 (--param host= 보다 우선)"},
    {"the peer's port (wins over --param port=)", "상대의 포트 (--param port= 보다 우선)"},
    {"the Modbus unit (wins over --param unit_id=)", "Modbus 유닛 (--param unit_id= 보다 우선)"},
    {"the PLC's address", "PLC 의 주소"},
    {"the PLC's Modbus TCP port", "PLC 의 Modbus TCP 포트"},
    {"the Modbus unit to write to", "쓸 Modbus 유닛"},
    {"the coil address to switch on and off", "켰다 끌 코일 주소"},
    {"seconds to wait for the server's whole reply", "서버의 응답 전체를 기다리는 초"},
    {"show examples for every action", "모든 동작의 예시를 본다"},
    {"step by step: fire an external trigger and watch the result reach a PLC",
     "단계별로: 외부 트리거를 걸고 결과가 PLC 에 도착하는 것을 지켜본다"},
    {"probe a result sink without writing to it", "결과 출력처에 쓰지 않고 연결만 점검한다"},
    {"sink type, for example plc_word_sink", "출력처 종류. 예: plc_word_sink"},
    {"repeatable; anything else the sink takes", "여러 번 줄 수 있다. 출력처가 받는 그 밖의 설정"},
    {"fire the software trigger on a running server", "돌고 있는 서버의 소프트웨어 트리거를 건다"},
    {"where lorsa serve is running", "lorsa serve 가 돌고 있는 곳"},
    {"repeatable; travels with the trigger event", "여러 번 줄 수 있다. 트리거 이벤트와 함께 전달된다"},
    // models
    {"manage model weights", "모델 가중치를 관리한다"},
    {"fetch weights over the network", "네트워크로 가중치를 받는다"},
    {"repeatable; default: all", "여러 번 줄 수 있다. 기본값: 전부"},
    {"re-download even if present", "이미 있어도 다시 받는다"},
    {"fetch only what that use needs. Training assets are much larger",
     "그 용도에 필요한 것만 받는다. 학습용 자산은 훨씬 크다"},
    {"try our mirror before the original source", "원래 출처보다 우리 미러를 먼저 시도한다"},
    {"load weights from a folder (offline sites)", "폴더에서 가중치를 들여온다 (오프라인 현장)"},
    {"folder holding the model files", "모델 파일이 든 폴더"},
    {"import only what that use needs. Training assets are much larger",
     "그 용도에 필요한 것만 들여온다. 학습용 자산은 훨씬 크다"},
    {"point at foundation assets you already have (no copy)", "이미 가진 파운데이션 자산을 가리킨다 (복사 없음)"},
    {"folder holding pretrained_models/ · logic/ · ...", "pretrained_models/ · logic/ · ... 가 든 폴더"},
    {"print the cache directory", "캐시 디렉터리를 출력한다"},
    {"what is downloaded and where", "무엇을 받았고 어디에 있는지"},
    {"re-check SHA-256 of cached files", "캐시된 파일의 SHA-256 을 다시 검사한다"},
    // product
    {"move a taught product between machines", "학습시킨 제품을 다른 PC 로 옮긴다"},
    {"pack a taught product into one file", "학습시킨 제품을 파일 하나로 묶는다"},
    {"the .zip to write", "쓸 .zip 파일"},
    {"include the teaching images. They are factory photos - off by default",
     "학습 이미지도 넣는다. 공장 사진이므로 기본은 꺼져 있다"},
    {"load a product package made elsewhere", "다른 곳에서 만든 제품 패키지를 들여온다"},
    {"store it under a different product id", "다른 제품 id 로 저장한다"},
    {"replace an existing product: the package's files replace its files, other files stay. This machine's "
     "history (logs/) stays the product's history; the package's history is kept beside it in "
     "logs/imported/<package file name>-<UTC time>/. Refused while the product's run is active",
     "있는 제품을 덮어쓴다: 패키지의 파일이 제품의 파일을 대신하고, 다른 파일은 남는다. 이 PC 의 이력(logs/)은 "
     "그대로 제품의 이력으로 남고, 패키지의 이력은 그 옆 logs/imported/<패키지 파일 이름>-<UTC 시각>/ 에 "
     "보관한다. 제품의 실행이 돌고 있는 동안에는 거부한다"},
    // ovald
    {"how to train your own anomaly model, step by step", "자체 이상탐지 모델 학습 절차"},
    {"accepted for symmetry with `lorsa io help`; the output is the same",
     "`lorsa io help` 와 모양을 맞추려고 받는다. 출력은 같다"},
};

}  // namespace lorsa::cli_texts
