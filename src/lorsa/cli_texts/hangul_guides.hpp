// Korean long guides: each is the translation of its English guide, line for line, with the
// same commands, numbers and layout. Stressed words carry double asterisks.
#pragma once

namespace lorsa::cli_texts {

// Supplies the Korean guides as ordinary char literals, so their bytes follow the compiler's
// execution character set; MSVC, for one, needs its UTF-8 switch to keep them as UTF-8. Hangul has
// no capitals, so a word such as WITHOUT in the English text is stressed with asterisks here.
// Heading underlines count terminal columns, not characters or bytes: a Hangul syllable fills two,
// so "3. 건다" gets 3 + 4 = 7 dashes. In this installation guide the closing lines refer to 2부 and
// 3부 by number, so parts must keep the order and numbering of kInstallGuide.
inline constexpr const char* kKoInstallGuide = R"TXT(설치를 부분부터 전체까지 점검한다.

  위에서 아래로 진행한다. 1부의 모든 것은 서버 **없이** 돈다:
  거기서 무언가 실패하면 원인은 이 PC 나 설정이지,
  패키지가 아니다. 2부도 서버가 필요 없다. 서버가 필요한 것은 3부뿐이다.


1. 이 PC 자체 (서버 불필요)
---------------------------

    lorsa doctor

  무엇이 설치됐고 무엇이 빠졌으며 어디에 저장되는지 보여 준다.
  검사 모듈마다 쓸 수 있는지 없는지와, 그것을 고치는 명령을
  함께 보여 준다. 예:

    pip install "lorsa[ocr]"         OCR (PyTorch 필요)
    pip install "lorsa[train]"       ovald 학습 (PyTorch 필요)
    pip install "lorsa[genicam]"     GenICam 카메라
    pip install "lorsa[gpu]"         GPU 에서 ONNX 실행
    lorsa models download --module detect


2. 부분별 확인 (서버 불필요)
----------------------------

  카메라: 먼저 프로듀서, 그다음 응답하는 카메라와 그 시리얼
  번호가 나온다. 시리얼은 이 목록에서 가져온다.

    lorsa io cameras

  드라이버마다 프레임 하나, 언제나 shot.jpg 로. 열어서 눈으로 본다:

    lorsa io capture --driver harvester --param serial=14434208 -o shot.jpg
    lorsa io capture --driver file --path ./good_parts -o shot.jpg
    lorsa io capture --driver opencv --param device_index=0 -o shot.jpg

  노출, 게인, 크기도 같은 방법으로 --param 을 더 붙여 맞춘다.
  대시보드를 만지기 전에:

    lorsa io capture --driver harvester --param serial=14434208 --param exposure_us=5000 -o shot.jpg

  PLC. 이것은 읽기만 하고 레지스터에 절대 쓰지 않는다:

    lorsa io sink-test plc_word_sink --host 192.168.0.10 --port 502

  아직 하드웨어가 없는가? 가짜 PLC 를 돌린다. 포트가 둘인 이유는 검사기가
  한쪽의 코일을 **폴링**하고 다른 쪽의 레지스터에 **쓰기** 때문이다:

    lorsa io fake-plc --host 0.0.0.0 --port 5020,5030 --watch-coils 0 --watch 100,101,102,103

  손으로 검사 한 번 (포트 5020 가짜 PLC 의 코일 0 에 펄스 하나):

    lorsa io coil-pulse --host 127.0.0.1 --port 5020 --coil 0

  전체 루프를 단계별로:

    lorsa io help --walkthrough


3. 전체 (서버가 떠 있어야 한다)
-------------------------------

  서버를 띄운다 (8000 이 쓰이고 있으면 빈 포트를 고른다. "lorsa serve help"
  에 포트, 원격 접속, 두 개 동시 실행이 나온다):

    lorsa serve --port 8000

  살아 있는가? PowerShell 에서는 curl.exe 라고 쓴다: 그냥 curl 은
  Invoke-WebRequest 의 별칭이라 인자가 달라 -X 와 -d 에서 실패한다.

    curl http://127.0.0.1:8000/api/health

  브라우저에서 http://127.0.0.1:8000 을 연다. 빈 페이지면 프런트엔드가
  읽히지 않은 것이다: 서버 로그가 아니라 브라우저 콘솔을 본다.

  서버를 거쳐 프레임 하나:

    curl -X POST "http://127.0.0.1:8000/api/io/capture?driver=file" -o shot.jpg

  밖에서 소프트웨어 트리거를 건다 (trigger.source: software 필요):

    lorsa io trigger --url http://127.0.0.1:8000

  명령줄에서 실행하고 멈춘다. 제품 id 는 자기 목록에서 가져온다:
  새로 설치한 곳에는 제품이 없다.

    curl http://127.0.0.1:8000/api/products
    curl -X POST http://127.0.0.1:8000/api/runtime/start -H "Content-Type: application/json" -d "{\"product_id\": \"demo\"}"
    curl http://127.0.0.1:8000/api/runtime/status
    curl -X POST http://127.0.0.1:8000/api/runtime/stop


4. 뭔가 잘못됐을 때
-------------------

  폴링 줄과 라이브러리의 날 오류는 서버가 숨긴다. 보려면
  서버를 띄우기 전에 LORSA_DEBUG 를 1 로 둔다:

    set LORSA_DEBUG=1           (명령 프롬프트)
    $env:LORSA_DEBUG = "1"      (PowerShell)
    lorsa serve

  시험 실행은 실제 설정과 떼어 둔다: 자기만의
  LORSA_CONFIG_DIR 와 LORSA_ARTIFACTS_DIR, 그리고 다른 포트를 준다:

    lorsa serve --port 8010

  어느 설정 파일을 쓰고 있는지, 아티팩트가 어디로 가는지:

    lorsa doctor

순서가 중요하다. 2부가 실패하면 원인은 이 PC 나 설정이고,
2부를 통과한 뒤 3부가 실패하면 서버다. 몇 부에서 실패했는지 적은
보고는 훨씬 다루기 쉽다.)TXT";

// Pairs with kIoExamples. Each command stands directly under the question it answers, with a blank
// line between entries, so a moved command has to take its question along. Commands are kept
// letter for letter because readers paste them; only the placeholder in the last line is
// translated, to <동작>, since the reader replaces it anyway. The closing claim that everything but
// trigger runs without a server limits what can be added: a second command that needs the server
// would have to be named there too, or someone with a server that will not start is sent to a tool
// that cannot help.
inline constexpr const char* kKoIoExamples = R"TXT(I/O 를 여기서 손으로 시험한다. 여기 있는 것은 모두 대시보드에도 있다.
현장에서는 명령줄이 더 빠르고, 스크립트로 돌릴 수도 있다.

--------------------------------------------------------------------------
  트리거를 처음 설정하는가? 여기서 시작하지 말고 저기서 시작한다:

      lorsa io help --walkthrough

  전체 루프를 순서대로 밟는다: 다른 PC 에서 트리거를 걸고
  판정이 PLC 에 도착하는 것을 지켜본다. 이 페이지는 목록이지 순서가 아니다.
--------------------------------------------------------------------------

  PLC 에 닿는가?
    lorsa io sink-test plc_word_sink --host 192.168.0.10 --port 502

  아직 PLC 가 없는가? 가짜 PLC 를 돌리고, 설정 파일의 io 구역이 그쪽을 보게 한다.
  포트가 둘이다: 검사기는 한쪽의 코일을 **폴링**하고 다른 쪽의 레지스터에 **쓴다**.
    lorsa io fake-plc --host 0.0.0.0 --port 5020,5030 --watch-coils 0 --watch 100,101,102,103

  코일을 켰다 꺼서 디지털 입력 트리거를 흉내 낸다 (이것이 검사 한 번을 일으킨다).
    lorsa io coil-pulse --host 127.0.0.1 --port 5020 --coil 0

  이 PC 에서 보이는 산업용 카메라는?
    lorsa io cameras

  프레임 하나를 찍어 눈으로 본다.
    lorsa io capture --driver harvester --param serial=14434208 -o shot.jpg
    lorsa io capture --driver file --path ./good_parts -o shot.jpg

  돌고 있는 검사기에 지금 한 장 찍으라고 알린다 (trigger.source: software 필요).
    lorsa io trigger --url http://192.168.0.20:8000

trigger 를 뺀 모든 명령은 서버가 **없어도** 돈다. 그래서 서버가 뜨지 않을 때
그 까닭을 찾는 도구가 바로 이 모음이다.

"lorsa io <동작> --help" 는 동작 하나의 옵션을 모두 보여 준다.)TXT";

// Pairs with kIoWalkthrough. The YAML block is meant to be copied into the configuration file, so
// only the text after each # is translated; keys, values and the indentation by spaces must stay,
// because YAML takes its nesting from them. The explanations under the block line up by columns,
// with a Hangul syllable counted as two. The same holds for the register list in section 4, where
// 100 to 103 mean verdict, score, sequence and product in the order the sink description lists its
// register options. A changed register number has to be changed in the fake-plc commands, the sink
// description and that list together.
inline constexpr const char* kKoIoWalkthrough = R"TXT(밖에서 진짜 디지털 입력 트리거를 걸고, 결과가 PLC 에 도착하는 것을 지켜본다.

가짜 PLC 가 **둘** 필요하다. 트리거와 결과는 따로 다니기 때문이다:

    trigger  ->  검사기가 코일을 **폴링**한다        (아래에서 포트 5020)
    result   ->  검사기가 레지스터에 **쓴다**        (아래에서 포트 5030)

포트가 다르므로 시뮬레이터 하나로는 둘 다 맡을 수 없다.


1. 가짜 PLC 를 돌린다
---------------------

  터미널 하나로 두 포트 모두:

    lorsa io fake-plc --host 0.0.0.0 --port 5020,5030 --watch-coils 0 --watch 100,101,102,103

  또는 터미널 하나에 하나씩:

    lorsa io fake-plc --host 0.0.0.0 --port 5020 --watch-coils 0
    lorsa io fake-plc --host 0.0.0.0 --port 5030 --watch 100,101,102,103


2. 검사기가 그쪽을 보게 한다: 설정 파일의 io 구역
-------------------------------------------------

  "lorsa doctor" 가 설정 파일(config file)을 알려 준다. 거기에 이것을 쓴다:

    io:
      camera:
        driver: file                 # file | drop_inbox | opencv | harvester
        params: {path: ./good_parts, loop: true}
      trigger:
        source: coil_watch           # software | coil_watch | hardware
        params: {host: 127.0.0.1, port: 5020, coil: 0, edge: rising}
      sinks:                         # 판정 하나하나가 이 순서대로 각각에 간다
        - type: ledger_feed          # 제품의 이력: logs/results.jsonl, NG 이미지
          params: {}
        - type: plc_word_sink        # PLC 홀딩 레지스터: 판정, 점수, 순번, 제품 코드
          params: {host: 127.0.0.1, port: 5030}

  camera   driver 와 그 params: file 은 이미지 폴더를 되풀이해 읽는다 (path,
           서버를 띄운 곳 기준), drop_inbox 는 폴더를 지켜본다,
           opencv 는 비디오 장치나 스트림을, harvester 는 GenICam 카메라를 연다.
  trigger  source 와 그 params: coil_watch 는 코일 하나를 폴링한다 (host, port,
           unit_id 1, coil, edge rising 또는 falling, poll_ms 20);
           software 는 "lorsa io trigger" 로 건다.
  sinks    {type, params} 의 목록: ledger_feed 는 이력을 남기고,
           plc_word_sink 는 레지스터 100/101/102/103 에 쓴다 (host, port,
           unit_id 1, verdict_register, score_register, seq_register,
           product_register), relay_sink 는 OK/NG 출력을 켠다.

  제품 자신의 io.sinks (그 product.json 안) 는 이 목록 전체를 대신한다:
  거기에도 ledger_feed 를 넣는다. 아니면 그 제품의 실행은 이력을 남기지 않는다.

  그다음 서버와 실행을 시작한다 (트리거는 실행 중일 때만
  검사를 일으킨다):

    lorsa serve
    curl -X POST http://127.0.0.1:8000/api/runtime/start -H "Content-Type: application/json" -d '{"product_id": "<id>"}'


3. 건다
-------

    lorsa io coil-pulse --host 127.0.0.1 --port 5020 --coil 0

  펄스 하나 = 상승 엣지 하나 = 검사 한 번.
  127.0.0.1 대신 이 PC 의 네트워크 주소를 주면
  다른 PC 에서도 걸 수 있다.


4. 보이는 것
------------

  포트 5020:  코일 0 이 켜졌다가 꺼진다.
  포트 5030:  reg 100 = 1 (OK) 또는 2 (NG)
              reg 101 = 점수
              reg 102 = 순번 (하나씩 늘어난다)
              reg 103 = 제품 id
  이력:       제품의 logs/results.jsonl 에 한 줄이 늘어난다
              (서버의 시작 줄들이 어디인지 알려 준다).)TXT";

inline constexpr const char* kKoServeExamples = R"TXT(이 PC 에서 대시보드와 검사 서버를 돌린다.

    lorsa serve

  그다음 브라우저에서 http://127.0.0.1:8000 을 연다.


1. 다른 포트
------------

  8000 이 쓰이고 있거나 여기서 다른 인스턴스가 이미 돌 때:

    lorsa serve --port 8010


2. 라인의 다른 PC 에서 접속
---------------------------

  모든 인터페이스에 바인드하고 토큰을 요구한다:

    lorsa serve --host 0.0.0.0 --token change-me-to-a-long-secret

  루프백 밖에서는 토큰이 꼭 필요하다: 토큰이 없으면 대시보드와 API 가
  이 PC 에 닿을 수 있는 모든 사람에게 열린다.


3. 더 조용한 콘솔, 더 시끄러운 콘솔
-----------------------------------

  더 조용하게 (폴링 요청은 이미 숨겨져 있다):

    lorsa serve --log-level warning

  더 시끄럽게: 숨겨진 폴링 줄과 라이브러리의 날 오류가 다시 나온다:

    set LORSA_DEBUG=1           (명령 프롬프트)
    $env:LORSA_DEBUG = "1"      (PowerShell)
    lorsa serve


4. 서버 두 개를 동시에
----------------------

  저마다 자기 포트 말고도 자기 LORSA_CONFIG_DIR 와 LORSA_ARTIFACTS_DIR 가
  필요하다: 그러지 않으면 한쪽에서 기계 I/O 를 저장할 때 다른 쪽이 바뀐다.
  LORSA_CACHE_DIR (받은 모델) 는 같이 써도 안전하고, 보통 같이 쓰는 편이 낫다.

    lorsa serve --port 8010


5. 무엇이 어디에 있는가
-----------------------

  설정        %APPDATA% 아래 lorsa 폴더의 site.yaml
  아티팩트    실행 중에 모은 이미지와 로그
  캐시        받은 ONNX 가중치

서버는 그 터미널에서 Ctrl+C 로 멈춘다. "lorsa serve --help" 는 모든 옵션을 보여 준다.)TXT";

// Pairs with kTrainGuide. Some sentences run through a command: the command is the subject and the
// next line opens with its particle, 은 after "lorsa[train]", 는 after ovald_assets, 가 after lorsa
// doctor. The particle depends on whether the word before it ends in a consonant or a vowel, so
// swapping the command can require another one. Button names and "can train" stay in English so
// that readers can match them with what they see. The measurement table lines up by columns: 시간
// takes 4 and needs 11 spaces, 비디오 메모리 takes 13 and needs 2, and both reach 15.
inline constexpr const char* kKoTrainGuide = R"TXT(자체 이상탐지 모델(ovald)을 학습하고 다른 PC 로 옮긴다.

  ovald 는 절차가 긴 유일한 모듈이다: 10.3GB 의 파운데이션 자산,
  약 두 시간의 학습, 그다음 라인 PC 로 옮기는 번들.
  단계마다 "lorsa doctor" 로 지금 어디까지 왔는지 확인한다.


1. OVALD 에 필요한 것
---------------------

  검사:  0.1GB 인코더와 학습된 번들. GPU 없음.
  학습:  10.3GB 의 파운데이션 자산과 GPU
         (비디오 메모리 약 12GB, 약 2 시간).

  그러니 라인 PC 에는 10.3GB 가 필요 없다: 한 PC 에서 학습하고 번들을 옮긴다.

    pip install "lorsa[train]"

  은 timm, transformers, scipy, segment-anything 을 들여온다. torch 는
  직접 CUDA 빌드로 설치한다: 패키지는 torch 를 끌어오지 않는다. CUDA
  변형은 패키지 메타데이터로 나타낼 수 없고, 잘못 고르면
  아주 느리거나 이미 설치된 빌드를 갈아 치우기 때문이다.


2. 파운데이션 자산을 lorsa 에 알려준다
--------------------------------------

  파일 여섯 개, 약 10.3GB. 복사하지 않고 가리킨다:

    lorsa models link D:\ovald_assets

  는 그 아래의 pretrained_models/, logic/, imagenette2/, models/ 를 찾아
  site.yaml 에 적는다. 이것은 새 터미널과 서비스 재시작 뒤에도 남는다.

  배치가 다르면 폴더나 파일을 하나씩 지정한다:

    LORSA_OVALD_SAM_DIR     SAM 체크포인트 (sam_vit_h, sam_hq_vit_h)
    LORSA_OVALD_TEACHER     티처 체크포인트 (teacher_medium.pth)
    LORSA_OVALD_IMAGENET    imagenette2 의 학습용 부분
    LORSA_OVALD_CKPT        RAM++, GroundingDINO, SAM-HQ

  "lorsa serve" 전에 설정한다: 대시보드는 그 서버 안에서 돌며
  이 값들을 물려받는다. 그다음

    lorsa doctor

  가 "ovald: can train" 이라고 말해야 하고, 각 경로가 어디서 왔는지도 보여 준다.


3. 학습
-------

  대시보드에서: Products, ovald 모듈로 제품을 하나 만들고, Teach,
  좋은 샘플을 올리고 (최소 16 장. 아래 수치는 300 장 이상 기준),
  Start training 을 누른다.

  TITAN RTX, 샘플 300 장으로 잰 값:

    시간           약 2 시간 (샘플 수가 아니라 스텝 수가 정한다)
    비디오 메모리  약 11.5GB 점유 (logical 단계가, 약 14 분 동안)
    디스크         학습 캐시 1.1GB 와 번들 120MB
    파일           제품의 ovald 폴더 아래 7 개

  GPU 가 바쁘거나, 실행 중이거나, 디스크가 모자라면 패키지는
  시작을 거부한다.

  샘플을 줄여도 빨라지지 않는다. 빨라지게 하는 것은 salad_steps 다:

    샘플 300, 스텝 20000   약 116 분
    샘플  50, 스텝 20000   약 114 분
    샘플 300, 스텝 10000   약 66 분

  스텝을 늘려도 정확도는 오르지 않는다: 30000 스텝과 70000 스텝은 좋은 부품 17 개와
  불량 48 개를 오차 범위 안에서 똑같이 잘 갈랐다.
  이미지 해상도와 샘플 수를 먼저 본다.

  "extract tags" 버튼은 transformers 버전 5 미만이 필요하다. 학습은
  필요 없다 (부품 프롬프트를 손으로 입력한다).


4. 학습한 것을 확인한다
-----------------------

  임계값은 좋은 부품 100 개 중 몇 개가 NG 로 판정될지로 보고된다.
  sigma 대신 이것을 읽는다:

    sigma 1.0   좋은 부품 100 개 중 약 20 개를 걸러 낸다 (무엇이든 잡는다)
    sigma 2.0   100 개 중 약 6 개 (기본값)

  라인이 너무 자주 서면 sigma 를 올리고, 불량이 빠져나가면
  내린다. 학습 화면에 샘플을 하나도 걸러 내지 않을 sigma 가
  나온다.

  불량 샘플이 있다면, 좋은 샘플만 쓸 때보다 임계값을 더 잘
  정해 준다. 또 좋은 점수와 불량 점수가 너무 겹쳐서
  어떤 임계값으로도 가를 수 없을 때 그것을 드러낸다: 이것은 임계값이 아니라
  모델이나 이미지의 문제다.


5. 다른 PC 로 옮긴다
--------------------

  학습 PC 에서:

    lorsa product export demo -o demo.zip

  학습 이미지는 들어가지 않는다 (자기 부품을 찍은 사진이다).
  --with-images 를 붙이면 들어간다:

    lorsa product export demo -o demo.zip --with-images

  라인 PC 에서. 여기에는 10.3GB 도 GPU 도 필요 없다:

    lorsa product import demo.zip

  손상된 패키지는 거부되고, 있는 제품을 말없이 덮어쓰는
  일은 없다. 대시보드의 Products 에도 두 기능이 있다.


6. 잘 안 될 때
--------------

    lorsa doctor

  무엇이 빠졌는지와 그것을 고치는 명령을 보여 준다.

    set LORSA_DEBUG=1

  서버 로그를 모두 보여 준다.

    lorsa models import E:\ovald_assets

  네트워크 대신 USB 드라이브에서 자산을 가져온다.

이미지를 한 장이라도 올리기 전에 "lorsa doctor" 가 "can train" 이라고 말하게 만든다.
3 절의 모든 내용은 2 절을 마쳤다고 가정한다.)TXT";

}  // namespace lorsa::cli_texts
